# Read by cpack once per generator: the common files (the component Unspecified) plus that
# generator's own component, from the build directory that CPackConfig.cmake names.
if(CPACK_GENERATOR STREQUAL "RPM")
  set(tw_component rpm)
else()
  set(tw_component deb)
endif()
list(GET CPACK_INSTALL_CMAKE_PROJECTS 0 tw_build_dir)
set(CPACK_INSTALL_CMAKE_PROJECTS
  "${tw_build_dir};${CPACK_PACKAGE_NAME};Unspecified;/"
  "${tw_build_dir};${CPACK_PACKAGE_NAME};${tw_component};/")
