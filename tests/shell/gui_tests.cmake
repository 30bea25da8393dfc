# The GUI host tests, in their own folder.
add_subdirectory(${CMAKE_CURRENT_LIST_DIR}/gui_tests)
