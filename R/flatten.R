# Nested objects as columns of their own, named by their path with dots
# (user.name, user.geo.lat), as jsonlite's flatten = TRUE names them. The
# reader makes each nested object a list cell; here each of its members
# becomes a column by the reader's own type rule, so nothing is lost: a
# member that changes kind between rows becomes a list column, values that
# are not objects stay in the column of their own name, and an empty object
# stays where it was. Arrays stay list columns.

flatten_table <- function(df) {
  columns <- list()
  keep <- function(name, column) {
    columns[[length(columns) + 1L]] <<- column
    names(columns)[length(columns)] <<- name
  }
  put <- function(name, column) {
    if (!is.list(column) || is.data.frame(column)) return(keep(name, column))
    object <- vapply(column, is_json_object, NA)
    if (!any(object)) return(keep(name, column))
    rest <- column
    rest[object] <- list(NULL)
    if (!all(vapply(rest, is.null, NA))) put(name, by_type_rule(rest))
    for (key in unique(unlist(lapply(column[object], names), use.names = FALSE))) {
      cells <- lapply(seq_along(column), function(i) {
        if (object[[i]] && key %in% names(column[[i]])) column[[i]][[key]]
      })
      put(paste0(name, ".", key), by_type_rule(cells))
    }
  }
  for (name in names(df)) put(name, df[[name]])
  twice <- anyDuplicated(names(columns))
  if (twice) {
    stop_parse_error(sprintf("flattening makes the column \"%s\" twice: a key holds a dot where a nested member's path does",
                             names(columns)[[twice]]), "duplicate_key")
  }
  structure(columns, class = "data.frame", row.names = .set_row_names(nrow(df)))
}

# A JSON object as the reader makes it: a named list, not empty (an empty
# object has no member to make a column of).
is_json_object <- function(v) is.list(v) && !is.object(v) && length(v) > 0L && !is.null(names(v))

# The cells of one column as the table reader types them: all null, a
# logical column of NA; scalars of one kind, a vector of it (integers and
# doubles together, doubles); anything else, a list.
by_type_rule <- function(cells) {
  present <- !vapply(cells, is.null, NA)
  if (!any(present)) return(rep(NA, length(cells)))
  values <- cells[present]
  scalar <- vapply(values, function(v) is.atomic(v) && length(v) == 1L && is.null(attributes(v)), NA)
  if (!all(scalar)) return(cells)
  types <- unique(vapply(values, typeof, ""))
  type <- if (length(types) == 1L && types %in% c("logical", "integer", "double", "character")) types
          else if (setequal(types, c("integer", "double"))) "double"
  if (is.null(type)) return(cells)
  out <- vector(type, length(cells))
  out[!present] <- NA
  out[present] <- unlist(values, use.names = FALSE)
  out
}
