# One Debian package with the programs, the PDF tag library, its header, kqpdftag.pc and the
# manual pages: `cpack -G DEB` in the build folder, or `make package` at the top.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME kqtag)
set(CPACK_PACKAGE_VENDOR "kqtag developers")
set(CPACK_PACKAGE_CONTACT "kqtag developers <kqtag@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Report the Trimora optimization tags of Office, image and PDF files")
set(CPACK_PACKAGE_DESCRIPTION
    "kqtagread prints the tag of one file as a CSV row, kqtagscan reports a whole tree, kqtagwrite\n writes a tag, and libkqpdftag reads and writes the tag of PDFs.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
# Run-time dependencies come from the libraries the binaries actually load.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_STRIP_FILES ON)
include(CPack)
