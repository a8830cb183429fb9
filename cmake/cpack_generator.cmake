# Read by CPack once per generator: the tarball is one archive of every packaged component.
if(CPACK_GENERATOR STREQUAL "TGZ")
  list(GET CPACK_INSTALL_CMAKE_PROJECTS 0 kiv_build_dir)
  set(CPACK_INSTALL_CMAKE_PROJECTS)
  foreach(component IN LISTS CPACK_COMPONENTS_ALL)
    list(APPEND CPACK_INSTALL_CMAKE_PROJECTS ${kiv_build_dir} kiv ${component} /)
  endforeach()
endif()
