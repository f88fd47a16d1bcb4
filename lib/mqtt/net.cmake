# broker address, dialling and SOCKS5: target mqtt_net
add_library(mqtt_net STATIC
  ${CMAKE_CURRENT_LIST_DIR}/url.cc
  ${CMAKE_CURRENT_LIST_DIR}/dial.cc
  ${CMAKE_CURRENT_LIST_DIR}/proxy.cc
  ${CMAKE_CURRENT_LIST_DIR}/sockio.cc)
target_link_libraries(mqtt_net PUBLIC sys Threads::Threads)

heatloom_test(mqtt_url_test ${CMAKE_CURRENT_LIST_DIR}/url_test.cc LIBS mqtt_net)
heatloom_test(mqtt_dial_test ${CMAKE_CURRENT_LIST_DIR}/dial_test.cc LIBS mqtt_net)
heatloom_test(mqtt_proxy_test ${CMAKE_CURRENT_LIST_DIR}/proxy_test.cc LIBS mqtt_net)
