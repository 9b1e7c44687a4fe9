# Strings in each encoding that R declares, and what kestle makes of them in
# both directions. Sourced on its own by a child R in another locale too, so
# it uses nothing but base R and kestle, and builds every string from its
# bytes (paste() would translate some of them on the way).
text_case <- function(bytes, encoding, quoted = FALSE) {
  bytes <- c(charToRaw("Caf"), as.raw(bytes))
  if (quoted) bytes <- c(as.raw(0x22), bytes, as.raw(0x22))
  s <- rawToChar(bytes)
  Encoding(s) <- encoding
  s
}

text_cases <- function(quoted = FALSE) {
  list(
    ascii = text_case(0x65, "unknown", quoted),
    utf8 = text_case(c(0xc3, 0xa9), "UTF-8", quoted),
    latin1 = text_case(0xe9, "latin1", quoted),
    # The euro sign as R reads Latin-1, and a byte that Windows-1252 leaves
    # undefined, which R's own translation writes as the text "<81>".
    latin1_c1 = text_case(c(0x80, 0x81), "latin1", quoted),
    # Unmarked strings are in the session's encoding: these bytes are text
    # where it is UTF-8, and nowhere else.
    native_utf8_bytes = text_case(c(0xc3, 0xa9), "unknown", quoted),
    # Latin-1 bytes in an unmarked string are text in no session here.
    native_latin1_bytes = text_case(0xe9, "unknown", quoted),
    marked_bad_utf8 = text_case(0xe9, "UTF-8", quoted)
  )
}

# The text of the string, of an object keyed by it, and the value parsed from
# it between quotes; a refusal shows as its message or code.
text_outcomes <- function() {
  refused <- function(e) paste("refused:", e$message)
  Map(function(s, quoted) c(
    encode = tryCatch(kestle::json_encode(s), kestle_encode_error = refused),
    key = tryCatch(kestle::json_encode(structure(list(1L), names = s)),
                   kestle_encode_error = refused),
    parse = tryCatch(kestle::json_parse(quoted),
                     kestle_parse_error = function(e) paste("refused:", e$code))
  ), text_cases(), text_cases(quoted = TRUE))
}
