# codec, session, routes, tokens and the client: target mqtt_client
