# Puts the sample pictures into an Images folder beside a program when there is none yet, so that
# a fresh build has something to list.  An existing folder is left alone.
#   picserver_sample_images(TARGET)
function(picserver_sample_images target)
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -DSOURCE=${PROJECT_SOURCE_DIR}/data/sample-images
      -DDESTINATION=$<TARGET_FILE_DIR:${target}>/Images
      -P ${PROJECT_SOURCE_DIR}/cmake/copy_if_missing.cmake
    VERBATIM)
endfunction()
