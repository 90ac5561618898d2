# Imported targets for the system libraries, found once for every room.
pkg_check_modules(XercesC REQUIRED IMPORTED_TARGET xerces-c)
pkg_check_modules(LibZip REQUIRED IMPORTED_TARGET libzip)
pkg_check_modules(LibPng REQUIRED IMPORTED_TARGET libpng)
pkg_check_modules(LibJpeg REQUIRED IMPORTED_TARGET libjpeg)
pkg_check_modules(LibQpdf REQUIRED IMPORTED_TARGET libqpdf)
pkg_check_modules(Exempi REQUIRED IMPORTED_TARGET exempi-2.0)
pkg_check_modules(Zlib REQUIRED IMPORTED_TARGET zlib)
# Only kq::image_all's loaders need these, and only the tests and fuzz targets link it: the
# Windows build, which has neither, does without them.
if(NOT WIN32)
  pkg_check_modules(LibTiff REQUIRED IMPORTED_TARGET libtiff-4)
  pkg_check_modules(Exiv2 REQUIRED IMPORTED_TARGET exiv2)
endif()
