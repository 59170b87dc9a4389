# Outside libraries as imported targets. Debian packages come through
# pkg-config; whisper.cpp and ONNX Runtime come from third_party/prefix, which
# scripts/bootstrap fills from the pinned npm packages.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)

pkg_check_modules(TM_CURL REQUIRED IMPORTED_TARGET libcurl)
pkg_check_modules(TM_SQLITE REQUIRED IMPORTED_TARGET sqlite3)
pkg_check_modules(TM_SSL REQUIRED IMPORTED_TARGET libcrypto libssl)
pkg_check_modules(TM_SODIUM REQUIRED IMPORTED_TARGET libsodium)
pkg_check_modules(TM_BROTLI REQUIRED IMPORTED_TARGET libbrotlienc libbrotlidec)
pkg_check_modules(TM_OPUS REQUIRED IMPORTED_TARGET opus)
pkg_check_modules(TM_FMT REQUIRED IMPORTED_TARGET fmt)
pkg_check_modules(TM_ICU REQUIRED IMPORTED_TARGET icu-uc icu-i18n)
pkg_check_modules(TM_PULSE REQUIRED IMPORTED_TARGET libpulse libpulse-simple)
pkg_check_modules(TM_SECRET REQUIRED IMPORTED_TARGET libsecret-1)
# The keyboard hook: XInput2 raw events, and Xlib's XCB side for the key
# grabs whose failures must be read without Xlib's process-wide error handler.
pkg_check_modules(TM_X11 REQUIRED IMPORTED_TARGET x11 xi x11-xcb xcb xtst)
# The text backend: the accessibility tree over D-Bus (Tesseract is opened
# at run time, see src/platform/linux/ocr_tesseract.cpp). Linked privately by
# the core library: only its own sources include these headers.
pkg_check_modules(TM_ATSPI REQUIRED IMPORTED_TARGET atspi-2 gio-2.0)
find_package(nlohmann_json 3.11 REQUIRED)

add_library(tallowmere_deps_core INTERFACE)
target_link_libraries(tallowmere_deps_core INTERFACE
  PkgConfig::TM_SQLITE PkgConfig::TM_SODIUM
  PkgConfig::TM_BROTLI PkgConfig::TM_OPUS PkgConfig::TM_FMT PkgConfig::TM_ICU
  PkgConfig::TM_SECRET PkgConfig::TM_X11
  nlohmann_json::nlohmann_json Threads::Threads)
# libcurl and the PulseAudio client (src/lib/*_on_demand.cpp) and libcrypto
# (src/util/crypto.cpp) are opened when first used, not at exec: only their
# headers here.
target_include_directories(tallowmere_deps_core SYSTEM INTERFACE ${TM_CURL_INCLUDE_DIRS} ${TM_PULSE_INCLUDE_DIRS}
  ${TM_SSL_INCLUDE_DIRS})
target_compile_options(tallowmere_deps_core INTERFACE ${TM_CURL_CFLAGS_OTHER} ${TM_PULSE_CFLAGS_OTHER})
target_link_libraries(tallowmere_deps_core INTERFACE ${CMAKE_DL_LIBS})
# asio is header-only and used without Boost.
target_compile_definitions(tallowmere_deps_core INTERFACE ASIO_STANDALONE ASIO_NO_DEPRECATED)
add_library(tallowmere::deps_core ALIAS tallowmere_deps_core)
# Time zones: Debian's date library, built on the system zoneinfo
# (USE_OS_TZDB). Linked only; the one source that includes tz.h gets the
# define itself, so the flags of every other source stay as they are.
find_package(date REQUIRED)
target_link_libraries(tallowmere_deps_core INTERFACE $<LINK_ONLY:date::date-tz>)

set(TALLOWMERE_PREFIX "${CMAKE_CURRENT_SOURCE_DIR}/third_party/prefix" CACHE PATH
  "Where scripts/bootstrap installs whisper.cpp and ONNX Runtime")
if(NOT EXISTS "${TALLOWMERE_PREFIX}/lib/libwhisper.a")
  message(FATAL_ERROR "whisper.cpp is not built in ${TALLOWMERE_PREFIX}: run scripts/bootstrap")
endif()

# whisper.cpp, static, CPU back end only.
add_library(tallowmere_whisper INTERFACE)
target_include_directories(tallowmere_whisper SYSTEM INTERFACE "${TALLOWMERE_PREFIX}/include")
target_link_libraries(tallowmere_whisper INTERFACE
  "${TALLOWMERE_PREFIX}/lib/libwhisper.a"
  "${TALLOWMERE_PREFIX}/lib/libggml.a"
  "${TALLOWMERE_PREFIX}/lib/libggml-cpu.a"
  "${TALLOWMERE_PREFIX}/lib/libggml-base.a"
  Threads::Threads m)
add_library(tallowmere::whisper ALIAS tallowmere_whisper)

# ONNX Runtime ships beside the binary under its SONAME and is opened when
# speech first needs it (src/vad/silero_vad.cpp), not at exec: only its
# headers here. The run path of tallowmere_copy_runtime finds it.
set(TALLOWMERE_ORT_LIB "${TALLOWMERE_PREFIX}/lib/libonnxruntime.so.1")
add_library(tallowmere_onnxruntime_headers INTERFACE)
target_include_directories(tallowmere_onnxruntime_headers SYSTEM INTERFACE "${TALLOWMERE_PREFIX}/include/onnxruntime")
add_library(tallowmere::onnxruntime_headers ALIAS tallowmere_onnxruntime_headers)

# The Silero VAD model used by tests and shipped beside the program.
set(TALLOWMERE_SILERO_MODEL "${TALLOWMERE_PREFIX}/share/silero_vad_v5.onnx")

# Copies libonnxruntime.so.1 beside a program and points its run path there.
function(tallowmere_copy_runtime target)
  set_target_properties(${target} PROPERTIES BUILD_RPATH "$ORIGIN" INSTALL_RPATH "$ORIGIN")
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -E copy_if_different "${TALLOWMERE_ORT_LIB}" "$<TARGET_FILE_DIR:${target}>/libonnxruntime.so.1")
endfunction()
