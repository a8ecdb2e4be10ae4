# SPDX-License-Identifier: BSD-3-Clause
# Run by CPack once the Debian packages are made (CPACK_POST_BUILD_SCRIPTS),
# to finish what CPack 3.25 leaves undone; each package is unpacked and built
# again by dpkg-deb with nothing else changed.
# - The library package: its postinst and postrm, which CPack writes to call
#   ldconfig, are taken out, its ldconfig trigger doing that job.
# - The -dbgsym packages: their md5sums name the files by CPack's staging
#   paths (so dpkg could check none), and they have no documentation folder;
#   as Debian's own, the sums name the packaged paths, the folder is a link to
#   the stripped package's (which they depend on, for its copyright), and the
#   detached symbols are not executable.

function(chemtk_unpack file tree)
    file(REMOVE_RECURSE "${tree}")
    execute_process(COMMAND dpkg-deb --raw-extract "${file}" "${tree}" RESULT_VARIABLE result)
    if(NOT result EQUAL 0)
        message(FATAL_ERROR "dpkg-deb could not unpack ${file}")
    endif()
endfunction()

function(chemtk_repack tree file)
    execute_process(COMMAND dpkg-deb --root-owner-group --build "${tree}" "${file}"
        RESULT_VARIABLE result OUTPUT_QUIET)
    file(REMOVE_RECURSE "${tree}")
    if(NOT result EQUAL 0)
        message(FATAL_ERROR "dpkg-deb could not build ${file} again")
    endif()
endfunction()

foreach(file IN LISTS CPACK_PACKAGE_FILES)
    get_filename_component(name "${file}" NAME)
    set(tree "${file}.tree")
    if(name MATCHES "^${CPACK_CHEMTK_STRIP_SCRIPTS_FROM}_.*\\.deb$")
        chemtk_unpack("${file}" "${tree}")
        file(REMOVE "${tree}/DEBIAN/postinst" "${tree}/DEBIAN/postrm")
        chemtk_repack("${tree}" "${file}")
    elseif(name MATCHES "^(.+)-dbgsym_.*\\.ddeb$")
        set(stripped ${CMAKE_MATCH_1})
        chemtk_unpack("${file}" "${tree}")
        file(GLOB_RECURSE debugFiles RELATIVE "${tree}" "${tree}/usr/*")
        list(SORT debugFiles)
        set(sums "")
        foreach(debugFile IN LISTS debugFiles)
            file(CHMOD "${tree}/${debugFile}" FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
            file(MD5 "${tree}/${debugFile}" sum)
            string(APPEND sums "${sum}  ${debugFile}\n")
        endforeach()
        file(WRITE "${tree}/DEBIAN/md5sums" "${sums}")
        file(MAKE_DIRECTORY "${tree}/usr/share/doc")
        file(CREATE_LINK "${stripped}" "${tree}/usr/share/doc/${stripped}-dbgsym" SYMBOLIC)
        chemtk_repack("${tree}" "${file}")
    endif()
endforeach()
