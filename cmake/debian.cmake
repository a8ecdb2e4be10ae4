# SPDX-License-Identifier: BSD-3-Clause
# cpack -G DEB: the project split as Debian splits a library.
#   libchemtkcore2019  the shared library (named for its SONAME) and the plug-in
#   libchemtk-dev      the headers, the .so link and the CMake package
#   chemtk             the terminal program, its manual page, the guide and examples
#   chemtk-mpi         the MPI program (when MPI was found)
#   chemtk-studio      the node-graph window
# each with a -dbgsym package holding the debug symbols stripped from it. Every
# package carries the DEP-5 copyright file and a changelog.Debian.gz made from
# packaging/release-notes.md. Build with -g (scripts/install_test.sh shows
# how) for the -dbgsym packages to hold more than symbol names.

set(CHEMTK_MAINTAINER "The chemtk developers <maintainers@chemtk.org>"
    CACHE STRING "The Maintainer of the Debian packages (name <address>)")
string(REGEX REPLACE ".*<(.*)>.*" "\\1" CHEMTK_MAINTAINER_EMAIL "${CHEMTK_MAINTAINER}")
# The Debian revision: the packaging of one upstream version, counted from 1.
set(CHEMTK_DEBIAN_REVISION 1)
set(CHEMTK_DEBIAN_VERSION "${PROJECT_VERSION}-${CHEMTK_DEBIAN_REVISION}")
set(CHEMTK_RUNTIME_PACKAGE libchemtkcore${PROJECT_VERSION_MAJOR})

# Component -> package name, for the files every package carries.
set(CHEMTK_PACKAGES runtime ${CHEMTK_RUNTIME_PACKAGE} dev libchemtk-dev chemtk chemtk studio chemtk-studio)
if(TARGET chemtk-mpi)
    list(APPEND CHEMTK_PACKAGES mpi chemtk-mpi)
endif()

set(CHEMTK_PACKAGING_DIR ${CMAKE_CURRENT_BINARY_DIR}/packaging)
configure_file(${PROJECT_SOURCE_DIR}/packaging/copyright.in ${CHEMTK_PACKAGING_DIR}/copyright @ONLY)

# changelog.Debian.gz: one entry per "## VERSION (DATE)" of the release notes,
# the newest first, each "- " line a change.
file(STRINGS ${PROJECT_SOURCE_DIR}/packaging/release-notes.md CHEMTK_NOTES ENCODING UTF-8)
set(changelog "")
set(entry "")
foreach(line IN LISTS CHEMTK_NOTES)
    if(line MATCHES "^## ([^ ]+) \\((.+)\\)$")
        if(entry)
            string(APPEND changelog "${entry}\n -- ${CHEMTK_MAINTAINER}  ${date}\n\n")
        endif()
        set(version ${CMAKE_MATCH_1})
        set(date ${CMAKE_MATCH_2})
        set(entry "chemtk (${version}-${CHEMTK_DEBIAN_REVISION}) unstable; urgency=medium\n\n")
    elseif(line MATCHES "^- (.+)$" AND entry)
        string(LENGTH "${CMAKE_MATCH_1}" length)
        if(length GREATER 76)
            message(FATAL_ERROR "packaging/release-notes.md: \"${CMAKE_MATCH_1}\" is longer than 76 characters")
        endif()
        string(APPEND entry "  * ${CMAKE_MATCH_1}\n")
    endif()
endforeach()
if(NOT entry)
    message(FATAL_ERROR "packaging/release-notes.md has no \"## VERSION (DATE)\" entry")
endif()
string(APPEND changelog "${entry}\n -- ${CHEMTK_MAINTAINER}  ${date}\n")
if(NOT changelog MATCHES "^chemtk \\(${PROJECT_VERSION}-")
    message(FATAL_ERROR "packaging/release-notes.md does not begin with version ${PROJECT_VERSION}")
endif()
file(WRITE ${CHEMTK_PACKAGING_DIR}/changelog.Debian "${changelog}")
execute_process(COMMAND gzip -9nf ${CHEMTK_PACKAGING_DIR}/changelog.Debian RESULT_VARIABLE gzipped)
if(NOT gzipped EQUAL 0)
    message(FATAL_ERROR "gzip failed on ${CHEMTK_PACKAGING_DIR}/changelog.Debian")
endif()

list(LENGTH CHEMTK_PACKAGES count)
math(EXPR last "${count} - 1")
foreach(i RANGE 0 ${last} 2)
    math(EXPR j "${i} + 1")
    list(GET CHEMTK_PACKAGES ${i} component)
    list(GET CHEMTK_PACKAGES ${j} package)
    install(FILES ${CHEMTK_PACKAGING_DIR}/copyright ${CHEMTK_PACKAGING_DIR}/changelog.Debian.gz
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${package} COMPONENT ${component})
    install(FILES ${PROJECT_SOURCE_DIR}/packaging/lintian/${package}
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides COMPONENT ${component} OPTIONAL)
endforeach()

# The manual pages of the other programs, compressed as Debian installs them.
function(chemtk_manual_page page component)
    add_custom_command(OUTPUT ${CHEMTK_PACKAGING_DIR}/${page}.gz
        COMMAND gzip -9nc ${PROJECT_SOURCE_DIR}/packaging/${page} > ${CHEMTK_PACKAGING_DIR}/${page}.gz
        DEPENDS ${PROJECT_SOURCE_DIR}/packaging/${page}
        COMMENT "Compressing the manual page ${page}")
    add_custom_target(${page}-manual ALL DEPENDS ${CHEMTK_PACKAGING_DIR}/${page}.gz)
    install(FILES ${CHEMTK_PACKAGING_DIR}/${page}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT ${component})
endfunction()
chemtk_manual_page(chemtk-studio.1 studio)
if(TARGET chemtk-mpi)
    chemtk_manual_page(chemtk-mpi.1 mpi)
endif()

set(CPACK_PACKAGE_NAME chemtk)
set(CPACK_PACKAGE_VENDOR "The chemtk developers")
set(CPACK_PACKAGE_CONTACT "${CHEMTK_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${CHEMTK_MAINTAINER}")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_DEBIAN_PACKAGE_RELEASE ${CHEMTK_DEBIAN_REVISION})
set(CPACK_GENERATOR DEB)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The programs link the core library, which lies in another package: found
# in the build tree, its dependency is written out below instead.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${CMAKE_BINARY_DIR})
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY "=")
set(CPACK_DEBIAN_DEBUGINFO_PACKAGE ON)
# The debug information goes to the -dbgsym packages, the rest is stripped
# (--strip-unneeded) by CPack on the way: CPACK_STRIP_FILES would strip it
# before CPack looks for it.
set(CPACK_COMPONENTS_ALL runtime dev chemtk studio)
if(TARGET chemtk-mpi)
    list(APPEND CPACK_COMPONENTS_ALL mpi)
endif()
set(exact "${CHEMTK_RUNTIME_PACKAGE} (= ${CHEMTK_DEBIAN_VERSION})")

# Descriptions: the first line is the synopsis, the others the extended
# description (each under 80 columns).
set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME ${CHEMTK_RUNTIME_PACKAGE})
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
set(CPACK_COMPONENT_RUNTIME_DESCRIPTION "chemometrics toolkit - shared library and node plug-in
The chemometrics toolkit analyses spectroscopic datasets: principal component
analysis with outlier limits (T2 and Q), preprocessing chains, DD-SIMCA class
models and PLS regression, on millions of spectra, with results kept in a
disk cache.
.
This package holds the core library (datasets stored as memory-mapped file
pairs, the cache, the node framework, the widgets) and the Qt plug-in that
adds the toolkit's nodes to a node-graph host.")
set(CPACK_DEBIAN_RUNTIME_PACKAGE_RECOMMENDS "fonts-dejavu-core")

set(CPACK_DEBIAN_DEV_PACKAGE_NAME libchemtk-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "${exact}, qtbase5-dev")
set(CPACK_DEBIAN_DEV_PACKAGE_SHLIBDEPS OFF)
set(CPACK_COMPONENT_DEV_DESCRIPTION "chemometrics toolkit - development files
The chemometrics toolkit analyses spectroscopic datasets: principal component
analysis with outlier limits, preprocessing, class models and PLS regression.
.
This package holds what a host program needs to load the toolkit's plug-in
and use its datasets: the headers, the link to the shared library and the
CMake package (find_package(Chemtk) gives the target Chemtk::core and the
plug-in's path).")

set(CPACK_DEBIAN_CHEMTK_PACKAGE_NAME chemtk)
set(CPACK_DEBIAN_CHEMTK_PACKAGE_SECTION science)
set(CPACK_DEBIAN_CHEMTK_PACKAGE_DEPENDS "${exact}")
set(CPACK_COMPONENT_CHEMTK_DESCRIPTION "chemometrics toolkit - PCA, outlier limits and PLS of spectra
chemtk runs the chemometrics toolkit on spectra in CSV files or in its own
datasets from a terminal: principal component analysis with outlier limits
(T2 and Q, classic or data-driven), contributions and cross-validation,
prediction of new spectra, preprocessing chains, DD-SIMCA class models, PLS
regression, recipes of processing graphs and pictures ready for a report.
Results are cached, so that a run on unchanged files costs nothing.
.
This package holds the program, its manual page, the user's guide and the
example spectra.")

set(CPACK_DEBIAN_STUDIO_PACKAGE_NAME chemtk-studio)
set(CPACK_DEBIAN_STUDIO_PACKAGE_SECTION science)
set(CPACK_DEBIAN_STUDIO_PACKAGE_DEPENDS "${exact}")
set(CPACK_DEBIAN_STUDIO_PACKAGE_RECOMMENDS "chemtk (= ${CHEMTK_DEBIAN_VERSION})")
set(CPACK_COMPONENT_STUDIO_DESCRIPTION "chemometrics toolkit - node-graph window
chemtk-studio shows the chemometrics toolkit's processing graphs in a window:
spectra files dropped on a canvas, nodes connected and set, the graph run
with visible progress and stopped, and the results shown as tables, spectra,
scores, influence plots, loadings and scree, with spectra brushed across the
views. Graphs are saved as the recipes that chemtk runs.")

set(CPACK_DEBIAN_MPI_PACKAGE_NAME chemtk-mpi)
set(CPACK_DEBIAN_MPI_PACKAGE_SECTION science)
set(CPACK_DEBIAN_MPI_PACKAGE_DEPENDS "${exact}, openmpi-bin")
set(CPACK_COMPONENT_MPI_DESCRIPTION "chemometrics toolkit - PCA on the ranks of an MPI job
chemtk-mpi computes the principal component analysis of a dataset of spectra
on every rank of an MPI job, for data that one machine cannot analyse in
time; its results are those of chemtk pca on one process.")

# CPack writes maintainer scripts that call ldconfig for a package with a
# shared library; Debian's way is the ldconfig trigger, so the library
# package gets that and the scripts are taken out again once it is made.
configure_file(${PROJECT_SOURCE_DIR}/packaging/triggers ${CHEMTK_PACKAGING_DIR}/triggers COPYONLY)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA ${CHEMTK_PACKAGING_DIR}/triggers)
set(CPACK_POST_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/debian-postbuild.cmake)
set(CPACK_CHEMTK_STRIP_SCRIPTS_FROM ${CHEMTK_RUNTIME_PACKAGE})

include(CPack)
