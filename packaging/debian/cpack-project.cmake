# Read by cpack before it makes the packages (CPACK_PROJECT_CONFIG_FILE).
if(CPACK_GENERATOR STREQUAL "DEB")
  # Every package's description starts with a synopsis of its own
  # (CPACK_DEBIAN_<COMPONENT>_DESCRIPTION); CPack would put the project's summary
  # before it.
  unset(CPACK_PACKAGE_DESCRIPTION_SUMMARY)
endif()
