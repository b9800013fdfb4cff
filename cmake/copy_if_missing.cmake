# cmake -DSOURCE=FOLDER -DDESTINATION=FOLDER -P copy_if_missing.cmake: copies SOURCE to
# DESTINATION unless DESTINATION exists.
if(NOT EXISTS "${DESTINATION}")
  file(COPY "${SOURCE}/" DESTINATION "${DESTINATION}")
endif()
