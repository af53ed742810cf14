#!/bin/sh
# Hands a header to Doxygen with its plain `//` comments read as documentation comments.
exec sed -E 's#^([[:space:]]*)//( |$)#\1///\2#' "$1"
