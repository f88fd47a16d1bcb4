# codec, session, routes, tokens and the client: target mqtt_client
add_library(mqtt_client STATIC
  ${CMAKE_CURRENT_LIST_DIR}/codec.cc
  ${CMAKE_CURRENT_LIST_DIR}/session.cc
  ${CMAKE_CURRENT_LIST_DIR}/router.cc
  ${CMAKE_CURRENT_LIST_DIR}/token.cc
  ${CMAKE_CURRENT_LIST_DIR}/connection.cc
  ${CMAKE_CURRENT_LIST_DIR}/client.cc)
target_link_libraries(mqtt_client PUBLIC mqtt_net Threads::Threads)

heatloom_test(mqtt_codec_test ${CMAKE_CURRENT_LIST_DIR}/codec_test.cc LIBS mqtt_client)
heatloom_test(mqtt_session_test
  ${CMAKE_CURRENT_LIST_DIR}/session_test.cc
  ${CMAKE_CURRENT_LIST_DIR}/router_test.cc
  LIBS mqtt_client)
heatloom_test(mqtt_client_fake_test ${CMAKE_CURRENT_LIST_DIR}/client_fake_test.cc
  LIBS mqtt_client test_support)
heatloom_test(mqtt_client_broker_test ${CMAKE_CURRENT_LIST_DIR}/client_broker_test.cc
  LIBS mqtt_client test_support)
heatloom_test(mqtt_connection_test ${CMAKE_CURRENT_LIST_DIR}/connection_test.cc
  LIBS mqtt_client test_support)
