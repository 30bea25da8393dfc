# Tests of the playback engine: decoding, encoding, audio cache, probes, preview frames.
add_library(ruze_playback_test_media STATIC ${CMAKE_CURRENT_LIST_DIR}/media.cpp)
target_link_libraries(ruze_playback_test_media PUBLIC ruze_playback)

ruze_test(playback_av_decode_test LABEL playback SOURCES av_decode_test.cpp LIBS ruze_playback TIMEOUT 60)
ruze_test(playback_preview_frame_test LABEL playback SOURCES preview_frame_test.cpp LIBS ruze_playback TIMEOUT 60)
ruze_test(playback_audio_cache_test LABEL playback SOURCES audio_cache_test.cpp LIBS ruze_playback_test_media TIMEOUT 120
  PROCESSORS 2)
ruze_test(playback_decode_threads_test LABEL playback SOURCES decode_threads_test.cpp LIBS ruze_playback_test_media TIMEOUT 240
  PROCESSORS 2)
set_tests_properties(playback_decode_threads_test PROPERTIES
  ENVIRONMENT "LSAN_OPTIONS=suppressions=${CMAKE_CURRENT_LIST_DIR}/lsan.supp")
ruze_test(playback_audio_stream_test LABEL playback SOURCES audio_stream_test.cpp LIBS ruze_playback_test_media TIMEOUT 120)
ruze_test(playback_probes_test LABEL playback SOURCES probes_test.cpp LIBS ruze_playback_test_media TIMEOUT 120)
set_tests_properties(playback_probes_test PROPERTIES
  ENVIRONMENT "LSAN_OPTIONS=suppressions=${CMAKE_CURRENT_LIST_DIR}/lsan.supp")
ruze_test(playback_link_encoder_test LABEL playback SOURCES link_encoder_test.cpp LIBS ruze_playback_test_media TIMEOUT 120)
set_tests_properties(playback_link_encoder_test PROPERTIES
  ENVIRONMENT "LSAN_OPTIONS=suppressions=${CMAKE_CURRENT_LIST_DIR}/lsan.supp")
