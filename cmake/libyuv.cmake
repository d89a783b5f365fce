# libyuv, the independent reference of the frame tests and benchmarks, as the
# imported target Libyuv::libyuv. Through pkg-config where the distribution
# ships a libyuv.pc; Debian 12's libyuv-dev ships none, so its header and
# library are found directly there.
pkg_check_modules(LIBYUV QUIET IMPORTED_TARGET GLOBAL libyuv)
if(LIBYUV_FOUND)
  add_library(Libyuv::libyuv ALIAS PkgConfig::LIBYUV)
else()
  find_path(LIBYUV_INCLUDE_DIR libyuv.h REQUIRED)
  find_library(LIBYUV_LIBRARY yuv REQUIRED)
  add_library(Libyuv::libyuv UNKNOWN IMPORTED GLOBAL)
  set_target_properties(Libyuv::libyuv PROPERTIES
    IMPORTED_LOCATION "${LIBYUV_LIBRARY}"
    INTERFACE_INCLUDE_DIRECTORIES "${LIBYUV_INCLUDE_DIR}")
endif()
