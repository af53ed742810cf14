#!/bin/sh
# Hands a header to Doxygen with its plain `//` comments read as documentation comments: one on
# lines of its own documents what follows, one after code (not after a closing brace) what precedes.
# The comment that opens a header, just above its `#pragma once`, documents the file.
exec sed -E -e 's#^([[:space:]]*[^[:space:]/#}][^/]*[^[:space:]/])([[:space:]]+)//( |$)#\1\2///<\3#' \
  -e 's#^([[:space:]]*)//( |$)#\1///\2#' -e 's#^\#pragma once$#/// \\file#' "$1"
