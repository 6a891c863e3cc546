# Container image of the Tarnwick Agent.
#   docker build -t tarnwick-agent \
#     --build-arg TARNWICK_VERSION="$(sed -n 's/^project(tarnwick_agent VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)" .
#   docker run -d --name tarnwick-agent --env-file agent.env \
#     -v tarnwick-state:/var/lib/tarnwick-agent -v /srv/tarnwick/recordings:/data/recordings \
#     -p 9099:9099 -p 6001:6001 tarnwick-agent
# See docs/operator-guide.md. Tokens go in the --env-file, never on the command line.

# Build stages: Debian 12 with the development packages (a stage of its own, so that a
# build cache keeps it while the sources change), then the compile.
FROM debian:bookworm AS build-deps
RUN apt-get update \
 && DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends \
      build-essential cmake ninja-build pkg-config \
      libsqlite3-dev libcurl4-openssl-dev libcpp-httplib-dev nlohmann-json3-dev libre2-dev \
      libssl-dev libzstd-dev liblz4-dev libexpat1-dev libsystemd-dev libisal-dev \
 && rm -rf /var/lib/apt/lists/*
FROM build-deps AS build
WORKDIR /src
COPY . .
# JOBS bounds the compile jobs (0: the build tool's default).
ARG JOBS=0
RUN cmake -S . -B /build -G Ninja -DCMAKE_BUILD_TYPE=Release \
      -DTARNWICK_BUILD_TESTS=OFF -DTARNWICK_BUILD_BENCH=OFF \
 && cmake --build /build $( [ "$JOBS" -gt 0 ] && echo -j "$JOBS" ) --target tarnwick-agent \
      tarnwick-summarize tarnwick-manpages tarnwick-changelog \
 && DESTDIR=/staging cmake --install /build --prefix /usr --strip

# Runtime stage: the shared libraries the executables link, CA certificates for HTTPS,
# curl for the health check and tini as PID 1 (the agent installs no signal handlers, so
# as PID 1 it would ignore the SIGTERM of "docker stop").
FROM debian:bookworm-slim AS runtime-deps
ARG RUNTIME_PACKAGES="libsqlite3-0 libcurl4 libre2-9 libssl3 libzstd1 \
liblz4-1 libexpat1 libsystemd0 libisal2 libstdc++6 libgcc-s1 ca-certificates curl tini"
RUN apt-get update \
 && DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends ${RUNTIME_PACKAGES} \
 && rm -rf /var/lib/apt/lists/*

FROM runtime-deps
# The version is the project's (project(VERSION) in CMakeLists.txt), given by the build.
ARG TARNWICK_VERSION=""
LABEL org.opencontainers.image.title="Tarnwick Agent" \
      org.opencontainers.image.description="Indexes robot recordings and imports them to the Tarnwick platform" \
      org.opencontainers.image.version="${TARNWICK_VERSION}"
COPY --from=build /staging/usr/bin/tarnwick-agent /staging/usr/bin/tarnwick-summarize /usr/bin/

# A fixed non-root user. Give the storage root to its group (GID 10001) on the host so
# that the agent can read recordings and delete expired ones (docs/watch-mode.md).
RUN groupadd --system --gid 10001 tarnwick \
 && useradd --system --uid 10001 --gid tarnwick --home-dir /var/lib/tarnwick-agent \
      --no-create-home --shell /usr/sbin/nologin tarnwick \
 && install -d -o tarnwick -g tarnwick -m 0750 /var/lib/tarnwick-agent \
 && install -d -o tarnwick -g tarnwick -m 2770 /data/recordings

# The index database (controller.db) and the recordings.
ENV VARDIR=/var/lib/tarnwick-agent \
    STORAGE_ROOT=/data/recordings
VOLUME ["/var/lib/tarnwick-agent", "/data/recordings"]
WORKDIR /var/lib/tarnwick-agent
USER tarnwick:tarnwick

# 9099: the local recordings API (PORT); 6001: Prometheus metrics (PROMETHEUS_PORT).
EXPOSE 9099 6001
# The agent answers /v1/liveness once it has started up completely (identity from the
# platform included: while the platform is out of reach the agent waits for it, and the
# check fails until then). Fails with DISABLE_SERVER=true.
HEALTHCHECK --interval=30s --timeout=5s --start-period=60s --retries=3 \
  CMD curl -fsS -o /dev/null "http://127.0.0.1:${PORT:-9099}/v1/liveness" || exit 1

ENTRYPOINT ["/usr/bin/tini", "--", "/usr/bin/tarnwick-agent"]
