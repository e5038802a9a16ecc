#!/usr/bin/env bash
# Keeps the include arrows pointing down: no area below the application core
# (src/lib) includes the core's headers, and the desktop shell (src/shell),
# above it, reaches the rest of the program only through the core's public
# face; and every descriptor is made with close-on-exec. Prints each
# offending line and exits 1 when there is one.
set -euo pipefail
src="$(cd "$(dirname "$0")/.." && pwd)/src"
cd "$src"

# What the shell may include of the program besides its own headers (the
# strict JSON reader bounds what the page sends before anything else reads it;
# the shell owns the updater, whose window-free work is in update/; the text
# helpers are a low room everything may use, the camera windows' navigation
# check compares origins with them).
shell_may_include='^(shell/.*|lib/app\.hpp|lib/command_call\.hpp|error/error\.hpp|json/json\.hpp|platform/app_id\.hpp|update/updater\.hpp|text/.*)$'

failed=0
while IFS= read -r hit; do
  echo "src/$hit: only src/lib, src/main.cpp and the shell include lib/" >&2
  failed=1
done < <(grep -rnE '^\s*#\s*include\s*["<]lib/' --include='*.c' --include='*.h' --include='*.cpp' --include='*.hpp' . \
           | sed 's|^\./||' | grep -vE '^(lib/|shell/|main\.cpp:)' || true)

while IFS= read -r hit; do
  target=$(sed -E 's/^[^:]*:[0-9]+:\s*#\s*include\s*"([^"]*)".*/\1/' <<<"$hit")
  if ! [[ $target =~ $shell_may_include ]]; then
    echo "src/$hit: the shell includes only its own headers, lib/app.hpp, lib/command_call.hpp," \
         "error/error.hpp, json/json.hpp, platform/app_id.hpp, update/updater.hpp and text/" >&2
    failed=1
  fi
done < <(grep -rnE '^\s*#\s*include\s*"' --include='*.c' --include='*.h' --include='*.cpp' --include='*.hpp' shell \
           | sed 's|^\./||' || true)

# Asio's awaitable operators end the process when they cancel a side at the
# wrong moment; runtime/race.hpp runs operations side by side instead.
while IFS= read -r hit; do
  echo "$hit: use runtime::race or runtime::both instead of Asio's awaitable operators" >&2
  failed=1
done < <(cd .. && grep -rnE 'experimental/awaitable_operators|awaitable_operators;' src tests bench || true)

# Every descriptor is made with close-on-exec where it is made, so that no
# child (a camera window's web process, a helper program) inherits one:
# system calls name their flag on the same line, Asio's sockets are opened
# and accepted through runtime/socket.hpp, files are not opened through
# stdio or iostreams.
while IFS= read -r hit; do
  echo "$hit: open descriptors with close-on-exec (SOCK_CLOEXEC, O_CLOEXEC, pipe2, accept4;" \
       "runtime::open_socket and runtime::accept_socket for Asio)" >&2
  failed=1
done < <({ (cd .. && grep -rnE '(^|[^A-Za-z0-9_])::(socket|open|pipe|accept)\(|epoll_create\(|eventfd\(' \
             --include='*.c' --include='*.cpp' --include='*.hpp' src \
             | grep -vE 'SOCK_CLOEXEC|O_CLOEXEC|EFD_CLOEXEC|EPOLL_CLOEXEC' | grep -v '^src/netstack/lwip_port/')
           (cd .. && grep -rnE '(acceptor|socket)\.open\(|\.open\((tcp|udp)::|acceptor\.(async_)?accept\(|\bfopen\(|std::(i|o)?fstream\b' \
             --include='*.c' --include='*.cpp' --include='*.hpp' src \
             | grep -vE '^src/(shell/tools|netstack/lwip_port)/'); } || true)

exit "$failed"
