# The desktop window end to end: the client opens its main window on a
# private X server, the page shows it, and a screenshot must hold a rendered
# page. Skipped (77) where Xvfb or the X tools are missing.
if(QUENMOOR_BUILD_WINDOW AND QUENMOOR_BUILD_TESTS)
  add_test(NAME window_screenshot
    COMMAND ${PROJECT_SOURCE_DIR}/scripts/window_screenshot.sh ${CMAKE_BINARY_DIR}/window_screenshot.png)
  set_tests_properties(window_screenshot PROPERTIES
    # GTK and WebKit keep process-lifetime allocations that the leak checker
    # would report at exit; the window test is about the window.
    ENVIRONMENT "QUENMOOR_CLIENT=$<TARGET_FILE:quenmoor>;ASAN_OPTIONS=detect_leaks=0"
    SKIP_RETURN_CODE 77
    TIMEOUT 120)
endif()
