# Container images of the simulator and of a broker for it (see compose.yaml).
#   docker build -t devuvivi .                   the service (target "service")
#   docker build --target broker -t devuvivi-broker .
# Both are Debian 12 slim. The service image holds the runtime libraries
# only: it installs the project's own Debian package, built in the first
# stage, so its dependencies are the ones the package declares.

FROM debian:12-slim AS build
RUN apt-get update \
 && DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends \
      build-essential cmake pkg-config dpkg-dev file help2man \
      libmosquitto-dev libssl-dev libboost1.81-dev nlohmann-json3-dev libfmt-dev libcli11-dev libexpat1-dev libzstd-dev \
 && rm -rf /var/lib/apt/lists/*
WORKDIR /src
COPY CMakeLists.txt CMakePresets.json README.md ./
COPY core core
COPY cmake cmake
COPY web web
COPY bench bench
COPY data data
COPY packaging packaging
RUN cmake --preset package >/dev/null \
 && cmake --build --preset package -j"$(nproc)" \
 && cpack --config build-package/CPackConfig.cmake -B /out \
 && mv /out/devuvivi_*.deb /out/devuvivi.deb

FROM debian:12-slim AS broker
RUN apt-get update \
 && DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends mosquitto mosquitto-clients \
 && rm -rf /var/lib/apt/lists/*
COPY docker/mosquitto.conf /etc/mosquitto/devuvivi.conf
COPY docker/broker-entrypoint.sh /usr/local/bin/broker-entrypoint.sh
EXPOSE 1883
ENTRYPOINT ["/usr/local/bin/broker-entrypoint.sh"]

FROM debian:12-slim AS service
COPY --from=build /out/devuvivi.deb /tmp/devuvivi.deb
# The service's user with a fixed number, made before the package (which
# then keeps it), so that the image runs as a numeric non-root user that
# Kubernetes' runAsNonRoot can check.
RUN groupadd --system --gid 10001 devuvivi \
 && useradd --system --uid 10001 --gid devuvivi --no-create-home --home-dir /nonexistent \
      --shell /usr/sbin/nologin --comment "DevUviviService truck-fleet simulator" devuvivi
RUN apt-get update \
 && DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends /tmp/devuvivi.deb \
 && rm -rf /var/lib/apt/lists/* /tmp/devuvivi.deb
# The working directory holds data/ and config/ (which leads to /etc/devuvivi,
# where a broker.json or service.json can be mounted). A container's log
# grows without bound: the package's own service.json leaves out the line
# of every telemetry record.
COPY docker/healthcheck.sh /usr/local/bin/devuvivi-healthcheck
WORKDIR /usr/share/devuvivi
USER 10001:10001
EXPOSE 8201
STOPSIGNAL SIGTERM
HEALTHCHECK --interval=10s --timeout=5s --start-period=10s --retries=3 CMD ["/usr/local/bin/devuvivi-healthcheck"]
ENTRYPOINT ["/usr/bin/DevUviviService"]
