#!/usr/bin/env bash
# Generates the German locale (de_DE.UTF-8) that the end-to-end tests run the
# program under, when the machine lacks it. Only adds it to the machine's
# locale archive: the machine's default locale stays as it is. Needs the
# package locales (scripts/packages-test.txt) for the locale's sources.
set -euo pipefail
if locale -a 2>/dev/null | grep -qix 'de_DE\.utf-\?8'; then
  exit 0
fi
if [[ ! -e /usr/share/i18n/locales/de_DE ]]; then
  echo "ensure-locale: the sources of de_DE are missing (install the package locales)" >&2
  exit 1
fi
sudo=""
if [[ $(id -u) != 0 ]]; then sudo="sudo"; fi
echo "generating the locale de_DE.UTF-8"
$sudo localedef -i de_DE -f UTF-8 de_DE.UTF-8
