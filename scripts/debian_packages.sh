# shellcheck shell=bash
# Sourced by the serve and test commands: installs Debian packages that are
# missing. As root it runs apt-get itself (the package lists are refreshed
# once, and only when something is missing); for anyone else it prints the
# command to run and fails, since installing needs root.

# EnsurePackages PACKAGE...
EnsurePackages() {
  local missing=() package
  for package in "$@"; do
    if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null |
        grep -q 'install ok installed'; then
      missing+=("$package")
    fi
  done
  if ((${#missing[@]} == 0)); then
    return 0
  fi
  local install=(apt-get install -y --no-install-recommends "${missing[@]}")
  if ((EUID != 0)); then
    echo "missing Debian packages: ${missing[*]}" >&2
    echo "install them with:" >&2
    echo "  sudo apt-get update && sudo ${install[*]}" >&2
    return 1
  fi
  echo "installing: ${missing[*]}" >&2
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -q >&2 || return 1
  "${install[@]}" </dev/null >&2 || return 1
}
