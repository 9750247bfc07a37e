# What an app developer gets from `cmake --install`: libtalvop2p.so, the
# public header as <talvo/app_p2p.h>, talvop2p.pc and the CMake package
# talvop2p (imported target talvo::p2p). The subsystem archives and their
# headers stay in the build tree.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set_target_properties(talvop2p PROPERTIES
  VERSION ${PROJECT_VERSION}
  SOVERSION ${PROJECT_VERSION_MAJOR}
  EXPORT_NAME p2p)
# In the build tree too the header is reached as <talvo/app_p2p.h>, from a
# folder that holds nothing else of the library.
configure_file(${PROJECT_SOURCE_DIR}/src/app_interface/app_p2p.h ${PROJECT_BINARY_DIR}/include/talvo/app_p2p.h
  COPYONLY)
target_include_directories(talvop2p INTERFACE
  $<BUILD_INTERFACE:${PROJECT_BINARY_DIR}/include>
  $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
add_library(talvo::p2p ALIAS talvop2p)

set(TALVO_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/talvop2p)
set(TALVO_PC_DIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

install(TARGETS talvop2p EXPORT talvop2pTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(FILES ${PROJECT_SOURCE_DIR}/src/app_interface/app_p2p.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/talvo)
install(EXPORT talvop2pTargets NAMESPACE talvo:: DESTINATION ${TALVO_CMAKE_DIR})

configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/talvop2pConfig.cmake.in
  ${PROJECT_BINARY_DIR}/talvop2pConfig.cmake INSTALL_DESTINATION ${TALVO_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/talvop2pConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/talvop2pConfig.cmake ${PROJECT_BINARY_DIR}/talvop2pConfigVersion.cmake
  DESTINATION ${TALVO_CMAKE_DIR})

# The .pc file finds the prefix from its own place, so `cmake --install
# --prefix` anywhere gives a working file.
function(talvo_pc_path out dir)
  if(IS_ABSOLUTE "${dir}")
    set(${out} "${dir}" PARENT_SCOPE)
  else()
    set(${out} "\${prefix}/${dir}" PARENT_SCOPE)
  endif()
endfunction()
if(IS_ABSOLUTE "${TALVO_PC_DIR}")
  set(TALVO_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
else()
  file(RELATIVE_PATH rel "/root/${TALVO_PC_DIR}" "/root")
  string(REGEX REPLACE "/$" "" rel "${rel}")
  set(TALVO_PC_PREFIX "\${pcfiledir}/${rel}")
endif()
talvo_pc_path(TALVO_PC_LIBDIR "${CMAKE_INSTALL_LIBDIR}")
talvo_pc_path(TALVO_PC_INCLUDEDIR "${CMAKE_INSTALL_INCLUDEDIR}")
configure_file(${CMAKE_CURRENT_LIST_DIR}/talvop2p.pc.in ${PROJECT_BINARY_DIR}/talvop2p.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/talvop2p.pc DESTINATION ${TALVO_PC_DIR})
