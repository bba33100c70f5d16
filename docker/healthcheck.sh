#!/bin/bash
# The container's health check: the service answers GET /healthz on its port
# with 200 (no access token needed; 503 once it is shutting down). Exit
# status 0 when it does, 1 when it does not (not listening, no answer within
# 5 s, another status).
#   devuvivi-healthcheck [PORT]
port=${1:-8201}
{ exec 3<>"/dev/tcp/127.0.0.1/$port"; } 2>/dev/null || exit 1
printf 'GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n' >&3
read -r -t 5 _ code _ <&3 || exit 1
[ "$code" = 200 ]
