# The Windows zip (`make windows`, or `cpack -G ZIP` in the build folder): kqtagread.exe with its
# package module, kqpdftag.dll with its import library, header and .def, and the licences of
# everything linked into them: the libraries from scripts/windows-deps and the compiler's runtime.
# kqtagreport.exe adds libxlsxwriter (with the zip writer it carries), CLI11 and nlohmann-json;
# kqtagscan.exe and kqtagwrite.exe libpng, kqtagscan.exe SQLite.
set(kq_windows_licensed zlib jpeg libzip xerces qpdf exempi expat xlsxwriter cli11 json png sqlite)
foreach(library ${kq_windows_licensed})
  install(DIRECTORY ${KQ_WINDOWS_PREFIX}/share/licenses/${library} DESTINATION licences)
endforeach()
install(FILES /usr/share/doc/gcc-mingw-w64-base/copyright DESTINATION licences/gcc-runtime)
install(FILES /usr/share/doc/mingw-w64-common/copyright DESTINATION licences/mingw-w64-runtime)

set(CPACK_GENERATOR ZIP)
set(CPACK_PACKAGE_NAME kqtag)
set(CPACK_PACKAGE_VENDOR "kqtag developers")
set(CPACK_SYSTEM_NAME win64)
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
set(CPACK_STRIP_FILES ON)
include(CPack)
