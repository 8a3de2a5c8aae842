# The Debian packages are built by debian/rules, which installs each install
# COMPONENT into its own package (see the table in cmake/install.cmake). A
# rule without a component, or with a component that has no package, would
# leave its files out of every package without a word, so such a tree is
# refused here. Read at the end of the top-level directory, after every
# install rule of the tree.
set(splink_package_components runtime development tools sim python)
list(JOIN splink_package_components ", " splink_component_names)
get_cmake_property(splink_used_components COMPONENTS)
foreach(component IN LISTS splink_used_components)
  if(NOT component IN_LIST splink_package_components)
    message(FATAL_ERROR "An install rule uses the component \"${component}\", "
      "which goes into no Debian package. Name one of: ${splink_component_names} "
      "(\"Unspecified\" means a rule without COMPONENT).")
  endif()
endforeach()
# The deb test and debian/rules read this list: a package whose component is
# empty (python3-libsplink before the Python module exists) is not built.
list(JOIN splink_used_components "\n" splink_used_components)
file(WRITE ${PROJECT_BINARY_DIR}/install-components.txt "${splink_used_components}\n")
