find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(CURL REQUIRED)
# libcrypto: SHA-1 of the stream client's WebSocket handshake (ws_client.cpp);
# libssl: the SIP TLS certificate files and their verification (call_tls.cpp).
find_package(OpenSSL REQUIRED)

# libre and librem: their headers count as SYSTEM through IMPORTED_TARGET.
pkg_check_modules(RE REQUIRED IMPORTED_TARGET libre librem)
pkg_check_modules(LUA REQUIRED IMPORTED_TARGET lua5.3)
# hiredis: the scripts' store on a Redis server ("redis-config").
pkg_check_modules(HIREDIS REQUIRED IMPORTED_TARGET hiredis)
# liburing: batched sends of the prompts' RTP (call_send.cpp) and of relayed
# RTP (call_relay.cpp).
pkg_check_modules(URING REQUIRED IMPORTED_TARGET liburing)
# spandsp and libopus: the G.722 and Opus codecs of wideband legs
# (audio/codec_state.cpp).
pkg_check_modules(SPANDSP REQUIRED IMPORTED_TARGET spandsp)
pkg_check_modules(OPUS REQUIRED IMPORTED_TARGET opus)

add_library(varnock_deps INTERFACE)
target_compile_definitions(varnock_deps INTERFACE
	HAVE_INTTYPES_H HAVE_STDBOOL_H)
target_compile_options(varnock_deps INTERFACE
	$<$<AND:$<COMPILE_LANGUAGE:CXX>,$<CXX_COMPILER_ID:GNU>>:-Wno-volatile>)
target_link_libraries(varnock_deps INTERFACE
	PkgConfig::RE PkgConfig::LUA PkgConfig::HIREDIS PkgConfig::URING
	PkgConfig::SPANDSP PkgConfig::OPUS
	CURL::libcurl OpenSSL::SSL OpenSSL::Crypto Threads::Threads
	${CMAKE_DL_LIBS})

# The WebRTC voice activity detector ships inside the audio-processing
# library, without a header of its own for the C functions.
find_library(WEBRTC_AP_LIB NAMES webrtc_audio_processing REQUIRED)
