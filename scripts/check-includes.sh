#!/usr/bin/env bash
# Keeps the include arrows pointing down: no area below the application core
# (src/lib) includes the core's headers, and the desktop shell (src/shell),
# above it, reaches the rest of the program only through the core's public
# face. Prints each offending line and exits 1 when there is one.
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

exit "$failed"
