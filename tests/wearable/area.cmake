# The BlueZ central's tests script their BlueZ stand-in over GDBus.
target_link_libraries(test_${area} PRIVATE PkgConfig::TM_ATSPI)
