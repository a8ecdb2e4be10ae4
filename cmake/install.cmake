# SPDX-License-Identifier: BSD-3-Clause
# What `cmake --install` puts where, the CMake package that hosts find, and
# the Debian packages that CPack makes of it.
include(CMakePackageConfigHelpers)

# The installed programs find the core library and the plug-in relative to
# themselves, so an install under any prefix (or DESTDIR) runs as it lies;
# but not in the system's own library folder (a prefix of /usr), which the
# dynamic linker searches anyway and where Debian forbids a search path.
file(RELATIVE_PATH CHEMTK_BIN_TO_LIB /${CMAKE_INSTALL_BINDIR} /${CMAKE_INSTALL_LIBDIR})
file(RELATIVE_PATH CHEMTK_PLUGIN_TO_LIB /${CHEMTK_INSTALL_PLUGINDIR} /${CMAKE_INSTALL_LIBDIR})
set(CHEMTK_RPATH_TARGETS chemtk chemtk-studio toolkitchemometrics)
if(TARGET chemtk-mpi)
    list(APPEND CHEMTK_RPATH_TARGETS chemtk-mpi)
endif()
list(FIND CMAKE_CXX_IMPLICIT_LINK_DIRECTORIES "${CMAKE_INSTALL_FULL_LIBDIR}" CHEMTK_SYSTEM_LIBDIR)
if(CHEMTK_SYSTEM_LIBDIR GREATER_EQUAL 0)
    set_target_properties(${CHEMTK_RPATH_TARGETS} PROPERTIES INSTALL_RPATH "")
else()
    set_target_properties(chemtk chemtk-studio PROPERTIES INSTALL_RPATH "$ORIGIN/${CHEMTK_BIN_TO_LIB}")
    set_target_properties(toolkitchemometrics PROPERTIES INSTALL_RPATH "$ORIGIN/${CHEMTK_PLUGIN_TO_LIB}")
    if(TARGET chemtk-mpi)
        set_target_properties(chemtk-mpi PROPERTIES INSTALL_RPATH "$ORIGIN/${CHEMTK_BIN_TO_LIB}")
    endif()
endif()

install(TARGETS chemtk RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT chemtk)
# The library and the plug-in are the runtime package's; the .so link that
# only a build needs goes with the headers.
install(TARGETS chemtkcore EXPORT ChemtkTargets
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime NAMELINK_COMPONENT dev)
install(TARGETS toolkitchemometrics LIBRARY DESTINATION ${CHEMTK_INSTALL_PLUGINDIR} COMPONENT runtime)
if(TARGET chemtk-mpi)
    install(TARGETS chemtk-mpi RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT mpi)
endif()

# The headers a host needs: the Toolkit interface, the node and connection
# types, datasets and the cache, settings, the service container and the
# user interaction, with what they include.
foreach(header
        plugin/toolkit.h
        libsgraph/abstractmetanode.h libsgraph/abstractnodefactory.h libsgraph/factoryinfo.h
        libsgraph/iiterateable.h libsgraph/node.h libsgraph/nodeconnection.h libsgraph/noncopyable.h
        libsgraph/portgroup.h libsgraph/singleton.h
        data/datafile.h data/matrix.h data/matrixcache.h data/metadatatable.h data/scopedmapping.h
        framework/dicontainer.h framework/iuserinteractor.h framework/memorybudget.h framework/settings.h)
    get_filename_component(folder ${header} DIRECTORY)
    install(FILES ${PROJECT_SOURCE_DIR}/${header}
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/chemtk/${folder} COMPONENT dev)
endforeach()
install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION ${CHEMTK_INSTALL_DOCDIR} COMPONENT chemtk)
# The documents the README links to, with its pictures, in the same places.
set(CHEMTK_DOCUMENTS formats.md nodes.md cache-and-safety.md performance.md development.md)
foreach(document ${CHEMTK_DOCUMENTS})
    install(FILES ${PROJECT_SOURCE_DIR}/docs/${document} DESTINATION ${CHEMTK_INSTALL_DOCDIR}/docs COMPONENT chemtk)
endforeach()
set(CHEMTK_DOCUMENT_IMAGES first-scores.png first-loadings.png first-scree.png first-influence.png
    first-validation.png first-contributions.png simca-acceptance.png simca-coomans.png studio-scores.png
    studio-spectra.png studio-influence.png pls-predicted.png pls-rmse.png pls-coefficients.png)
foreach(image ${CHEMTK_DOCUMENT_IMAGES})
    install(FILES ${PROJECT_SOURCE_DIR}/docs/images/${image} DESTINATION ${CHEMTK_INSTALL_DOCDIR}/docs/images
        COMPONENT chemtk)
endforeach()
# The tracked example files only: whatever an example run left in the
# source tree (examples/out, say) is no part of the package.
set(CHEMTK_EXAMPLE_FILES spectra.csv new_spectra.csv recipe.json studio.json calibration.csv calibration_test.csv)
foreach(example ${CHEMTK_EXAMPLE_FILES})
    install(FILES ${PROJECT_SOURCE_DIR}/examples/${example} DESTINATION ${CHEMTK_INSTALL_DOCDIR}/examples
        COMPONENT chemtk)
endforeach()

# find_package(Chemtk): the target Chemtk::core, and CHEMTK_PLUGIN_PATH.
set(CHEMTK_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/Chemtk)
install(EXPORT ChemtkTargets NAMESPACE Chemtk:: DESTINATION ${CHEMTK_CMAKEDIR} COMPONENT dev)
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/ChemtkConfig.cmake.in
    ${CMAKE_CURRENT_BINARY_DIR}/ChemtkConfig.cmake
    INSTALL_DESTINATION ${CHEMTK_CMAKEDIR}
    PATH_VARS CHEMTK_INSTALL_PLUGINDIR CMAKE_INSTALL_INCLUDEDIR)
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/ChemtkConfigVersion.cmake
    VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/ChemtkConfig.cmake ${CMAKE_CURRENT_BINARY_DIR}/ChemtkConfigVersion.cmake
    DESTINATION ${CHEMTK_CMAKEDIR} COMPONENT dev)

include(${CMAKE_CURRENT_LIST_DIR}/debian.cmake)
