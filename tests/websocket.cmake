# The server link: the agent protocol and the connection thread, against the
# project's real TLS label server on loopback.
zelvik_add_qtest(test_websocket_messages websocket/test_websocket_messages.cpp)

zelvik_add_qtest(test_websocket_connection websocket/test_websocket_connection.cpp TIMEOUT 300)
target_link_libraries(test_websocket_connection PRIVATE zelvik_label_server)

# Drops packets, so it runs in a network namespace of its own.
zelvik_add_qtest(test_websocket_liveness websocket/test_websocket_liveness.cpp TIMEOUT 300
    WRAPPER bash ${CMAKE_CURRENT_SOURCE_DIR}/tools/in-netns.sh)
target_link_libraries(test_websocket_liveness PRIVATE zelvik_label_server)

zelvik_add_qtest(test_websocket_label_server websocket/test_websocket_label_server.cpp)
target_link_libraries(test_websocket_label_server PRIVATE zelvik_label_server)
add_dependencies(test_websocket_label_server zelvik-label-server)
target_compile_definitions(test_websocket_label_server PRIVATE
    ZELVIK_LABEL_SERVER_EXE="$<TARGET_FILE:zelvik-label-server>")

# A TLS layer that also trusts a system store's root reports the path it
# verified through OpenSSL, as the handshake built it.
find_package(OpenSSL REQUIRED COMPONENTS Crypto)
zelvik_add_qtest(test_tls_roots websocket/test_tls_roots.cpp)
target_link_libraries(test_tls_roots PRIVATE zelvik_label_server OpenSSL::Crypto)
zelvik_add_qtest(test_outside_json websocket/test_outside_json.cpp)

# The site's proxy: which one the environment names, and how records show it.
zelvik_add_qtest(test_proxy_setting websocket/test_proxy_setting.cpp)
# The link through a real CONNECT proxy of the tests' own, in a network
# namespace of its own where the direct route to the server is dropped.
zelvik_add_qtest(test_websocket_proxy websocket/test_websocket_proxy.cpp
    websocket/connect_proxy.h websocket/connect_proxy.cpp TIMEOUT 300
    WRAPPER bash ${CMAKE_CURRENT_SOURCE_DIR}/tools/in-netns.sh)
target_link_libraries(test_websocket_proxy PRIVATE zelvik_label_server)
