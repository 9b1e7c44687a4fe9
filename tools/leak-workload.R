# Successes and failures midway through both directions, many times over;
# afterwards a collection lets every holder's finalizer run, so nothing that
# Jansson allocated may remain at exit.
library(kestle)

records <- lapply(1:200, function(i) list(id = i, name = paste0("r", i), ok = TRUE,
                                           values = list(1.5, i, NULL)))
good_text <- to_json(records)
late_big <- sub("\\]$", ",9007199254740993]", good_text) # refused after the whole load
deep <- paste0(strrep("[", 1025), strrep("]", 1025))
with_nul <- c(charToRaw(good_text), as.raw(0))
late_na <- c(records, list(list(id = NA)))
late_dup <- structure(c(records, list(1)), names = c(paste0("k", seq_along(records)), "k1"))
bad_key <- "k\xff"
Encoding(bad_key) <- "UTF-8"
bad_member <- structure(list(1, list(2)), names = c("a", bad_key))
deep_list <- list()
for (i in 1:1025) deep_list <- list(deep_list)

refuse <- function(expr) tryCatch({
  expr
  stop("expected a refusal")
}, kestle_error = function(e) NULL)

for (round in 1:100) {
  stopifnot(length(parse_json(good_text)) == 200L)
  refuse(parse_json(late_big))
  refuse(parse_json(deep))
  refuse(parse_json(with_nul))
  refuse(parse_json(substr(good_text, 1, 1000)))
  refuse(parse_json(strrep("1234567890", 3)))
  refuse(parse_json('{"a":1,"a":2}'))
  parse_json("true"); parse_json("false"); parse_json("null")

  stopifnot(identical(to_json(records), good_text))
  refuse(to_json(late_na))
  refuse(to_json(late_dup))
  refuse(to_json(bad_member))
  refuse(to_json(deep_list))
  refuse(to_json(list(1, NaN)))
  to_json(TRUE); to_json(FALSE); to_json(NULL)
}
invisible(gc())
invisible(gc())
cat("leak workload done\n")
