#!/bin/sh
# Runs a test command in network and mount namespaces of its own: a loopback
# interface that no other process uses, so fixed ports (the helper's default
# range, 443) are free and nothing outside can take one, and mounts (a small
# tmpfs) that vanish with the command, whatever way it ends.
#
# Where they cannot be made (not root, forbidden in a container, no ip
# command), the command runs as it is; the tests then wait for or skip what
# they lack.
if unshare --net --mount -- ip link set lo up 2>/dev/null; then
  exec unshare --net --mount -- sh -c 'ip link set lo up && exec "$@"' sh "$@"
fi
exec "$@"
