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

# Debian 13 renamed libssl3 to libssl3t64 and, on 32-bit architectures such as armhf, rebuilt it
# with a 64-bit time_t, so libssl3t64 provides no libssl3 there. The agent passes no time_t to
# OpenSSL (tests/e2e/time_abi_test.sh), so one package takes either library: dpkg-shlibdeps's
# dependencies, run here as CPack would, with libssl3t64 as the alternative to libssl3.
if(tw_component STREQUAL "deb" AND CPACK_DEBIAN_PACKAGE_SHLIBDEPS)
  find_program(tw_shlibdeps dpkg-shlibdeps REQUIRED)
  string(RANDOM LENGTH 8 tw_suffix)
  set(tw_work "/tmp/tw-shlibdeps-${tw_suffix}")
  if(DEFINED ENV{TMPDIR})
    set(tw_work "$ENV{TMPDIR}/tw-shlibdeps-${tw_suffix}")
  endif()
  # dpkg-shlibdeps wants a source package's debian/control beside it.
  file(WRITE "${tw_work}/debian/control" "")
  execute_process(COMMAND ${tw_shlibdeps} -O "${CPACK_TW_AGENT_BINARY}" WORKING_DIRECTORY "${tw_work}"
    OUTPUT_VARIABLE tw_depends ERROR_VARIABLE tw_error RESULT_VARIABLE tw_status
    OUTPUT_STRIP_TRAILING_WHITESPACE)
  file(REMOVE_RECURSE "${tw_work}")
  string(REGEX REPLACE "^shlibs:Depends=" "" tw_depends "${tw_depends}")
  string(REGEX REPLACE "(libssl3 \\([^)]*\\))" "\\1 | libssl3t64" tw_depends "${tw_depends}")
  if(NOT tw_status EQUAL 0 OR NOT tw_depends MATCHES "libssl3 \\(>= [^)]*\\) \\| libssl3t64")
    message(FATAL_ERROR "dpkg-shlibdeps on ${CPACK_TW_AGENT_BINARY}: [${tw_depends}] ${tw_error}")
  endif()
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS OFF)
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "${CPACK_DEBIAN_PACKAGE_DEPENDS}, ${tw_depends}")
endif()
