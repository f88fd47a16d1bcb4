# codec, session, routes, tokens and the client: target mqtt_client
add_library(mqtt_client STATIC
  ${CMAKE_CURRENT_LIST_DIR}/token.cc
  ${CMAKE_CURRENT_LIST_DIR}/client.cc)
target_link_libraries(mqtt_client PUBLIC Threads::Threads)
