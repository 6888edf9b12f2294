#!/usr/bin/env bash
# Installs what the project needs, builds Orvalo optimised, registers its desktop entry and file types for the
# user, and starts it. Arguments are handed to orvalo (an "orvalo:" URL, a backup file, --hidden).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
BUILD=build/release
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORVALO_BUILD_TESTS=OFF
cmake --build "$BUILD" --parallel "$(nproc)"
ORVALO="$(pwd)/$BUILD/app/orvalo"

# The desktop entry (the "orvalo" URL scheme, the backup and export types) and the MIME types, for this user.
DATA_HOME=${XDG_DATA_HOME:-$HOME/.local/share}
mkdir -p "$DATA_HOME/applications" "$DATA_HOME/mime/packages"
sed "s|^Exec=orvalo |Exec=\"$ORVALO\" |" app/data/app.orvalo.Orvalo.desktop >"$DATA_HOME/applications/app.orvalo.Orvalo.desktop"
cp app/data/app.orvalo.Orvalo.xml "$DATA_HOME/mime/packages/app.orvalo.Orvalo.xml"
if command -v update-mime-database >/dev/null 2>&1; then
  update-mime-database "$DATA_HOME/mime" || true
fi
if command -v update-desktop-database >/dev/null 2>&1; then
  update-desktop-database "$DATA_HOME/applications" || true
fi
if command -v xdg-mime >/dev/null 2>&1; then
  xdg-mime default app.orvalo.Orvalo.desktop x-scheme-handler/orvalo application/x-orvalo-backup \
    application/x-orvalo-export || true
fi

exec "$ORVALO" "$@"
