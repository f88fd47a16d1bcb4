# broker address, dialling and SOCKS5: target mqtt_net
