#!/bin/sh
# The configuration parser exports its public functions and nothing else.
set -eu
unexpected=$(nm -D --defined-only "$1" | awk '{print $3}' |
    grep -v -x -e corvida_parse_config -e corvida_free_config -e corvida_config_parser_version \
        -e corvida_parse_config_lines -e corvida_free_config_lines -e corvida_parse_config_diagnose -e corvida_parse_camera_extras -e corvida_config_file_kind \
        -e _init -e _fini -e _edata -e _end -e __bss_start || true)
missing=""
for name in corvida_parse_config corvida_free_config corvida_config_parser_version corvida_parse_config_lines \
    corvida_free_config_lines corvida_parse_config_diagnose corvida_parse_camera_extras corvida_config_file_kind; do
    nm -D --defined-only "$1" | awk '{print $3}' | grep -qx "$name" || missing="$missing $name"
done
if [ -n "$unexpected" ] || [ -n "$missing" ]; then
    echo "unexpected exports: $unexpected"
    echo "missing exports:$missing"
    exit 1
fi
echo "parser exports ok"
