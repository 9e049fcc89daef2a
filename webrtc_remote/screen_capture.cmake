# The screen source and its platform back-ends (desktop grabber, duplication capturer, change
# watcher), which need no image library: part of `webrtc_remote`, and built on their own in the
# Windows core build (cmake/WindowsCore.cmake).
function(webrtc_remote_add_screen_capture target)
  set(dir ${CMAKE_CURRENT_FUNCTION_LIST_DIR})
  if(WIN32)
    set(os windows)
  else()
    set(os linux)
  endif()
  target_sources(${target} PRIVATE
    ${dir}/src/screen_source.cpp
    ${dir}/platform/${os}/screen_grabber.cpp
    ${dir}/platform/${os}/duplication_capturer.cpp
  )
  if(WIN32)
    target_link_libraries(${target} PRIVATE d3d11 dxgi gdi32)
  else()
    target_link_libraries(${target} PRIVATE X11::X11 X11::Xext X11::Xrandr X11::Xdamage)
  endif()
endfunction()
