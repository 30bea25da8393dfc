#!/usr/bin/env bash
# Installs every Debian package the build, the application and the tests need.
# Idempotent: when everything is present it only checks and returns.
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build pkg-config ccache mold git
  libgtest-dev libgmock-dev libbenchmark-dev
  clang libclang-rt-14-dev
  libwebkit2gtk-4.1-dev libgtk-3-dev libmpv-dev
  libavformat-dev libavcodec-dev libavutil-dev libswscale-dev libswresample-dev
  ffmpeg yt-dlp
  libboost1.81-dev libcurl4-openssl-dev nlohmann-json3-dev liblz4-dev libturbojpeg0-dev
  xvfb xauth xdotool xclip imagemagick chromium chromium-driver webkit2gtk-driver fonts-dseg fonts-dejavu-core
  python3 python3-websockets iproute2
  nodejs npm
)

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
# Node and npm may come from the machine image rather than Debian's packages.
if command -v node >/dev/null && command -v npm >/dev/null; then
  tmp=()
  for p in "${missing[@]}"; do [[ $p == nodejs || $p == npm ]] || tmp+=("$p"); done
  missing=("${tmp[@]+"${tmp[@]}"}")
fi

if ((${#missing[@]})); then
  echo "installing: ${missing[*]}"
  SUDO=""
  [[ $(id -u) -eq 0 ]] || SUDO=sudo
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${missing[@]}"
fi

# The page's build tools need the Node that ui/package.json names ("engines"); Debian 12's own
# nodejs is 18.
need=$(sed -n 's/^ *"node": *">= *\([0-9.]*\)".*/\1/p' "$(dirname "$0")/../ui/package.json")
have=$(node --version 2>/dev/null | sed 's/^v//')
if [[ -n $need ]] && ! printf '%s\n%s\n' "$need" "$have" | sort -V -C; then
  cat >&2 <<MSG
Node.js $need or newer is needed to build the page (ui/package.json); this machine has ${have:-none}.
Debian 12's own nodejs package is 18. To get a newer one, either:
  - install NodeSource's nodejs package for Debian (major version 20 or 22), which replaces
    Debian's nodejs and npm; or
  - run  npm install -g node@22  (npm fetches a Node build from its registry into /usr/local/bin),
    then  hash -r  and check  node --version.
Then run this again.
MSG
  exit 1
fi
