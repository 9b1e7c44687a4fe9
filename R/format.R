# Text to text: a document loaded by the library with every rule of a read
# and written again, compact or indented, without R values in between.
json_format <- function(json = NULL, pretty = TRUE, file = NULL, output = NULL) {
  if (!isTRUE(pretty) && !isFALSE(pretty)) stop("`pretty` must be TRUE or FALSE", call. = FALSE)
  if (is.null(json) == is.null(file)) {
    stop("give either `json` (text or a raw vector) or `file` (a path or a connection)",
         call. = FALSE)
  }
  text <- if (is.null(file)) {
    naming_file(.Call(ks_format, json, pretty), json)
  } else {
    input <- open_input(file)
    on.exit(close_input(input))
    bytes <- skip_bom(read_all(input))
    if (length(bytes) == 0L) stop_empty(input)
    with_fields(.Call(ks_format, bytes, pretty), "kestle_parse_error", file = input$path)
  }
  if (is.null(output)) return(text)
  write_output(output, function(put) put(text))
  invisible(output)
}
