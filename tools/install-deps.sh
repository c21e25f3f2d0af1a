#!/bin/sh
# Installs every Debian package that building and testing need (the armhf
# and VM tiers have their own lists). Idempotent.
set -eu
exec sh "$(dirname "$0")/apt-install.sh" install-deps \
    cmake g++ make pkg-config file \
    libcurl4-openssl-dev libmbedtls-dev libmxml-dev \
    libgtest-dev libgmock-dev libbenchmark-dev zlib1g-dev \
    libfuse3-dev fuse3 busybox-static util-linux libp11-kit-dev softhsm2 opensc \
    openssl \
    clang libclang-rt-14-dev \
    tftpd-hpa python3-pyftpdlib nginx-light tmux \
    debhelper lintian groff-base git build-essential
