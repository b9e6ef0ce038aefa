# Fits R glasso on a sample covariance and times it inside R (data transfer excluded).
# args: s_file p lambda thr repeats out_file times_file
# Diagonal unpenalized (penalize.diagonal = FALSE). Writes the precision (p x p float64) of
# the first fit and a JSON with the first call's time and the timed repeats.
args <- commandArgs(trailingOnly = TRUE)
p <- as.integer(args[2])
s <- readBin(args[1], "double", n = as.numeric(p) * p)
dim(s) <- c(p, p)
lambda <- as.numeric(args[3]); thr <- as.numeric(args[4]); repeats <- as.integer(args[5])
out_file <- args[6]; times_file <- args[7]
suppressMessages(library(glasso))
rss_mb <- function(key = "VmRSS") {
  st <- readLines("/proc/self/status")
  as.numeric(sub("[^0-9]*([0-9]+).*", "\\1", st[grep(paste0("^", key), st)])) / 1024
}
base_rss <- rss_mb()
fit1 <- function() glasso(s, rho = lambda, penalize.diagonal = FALSE, thr = thr, maxit = 1e5)
t0 <- proc.time()[["elapsed"]]
fit <- fit1()
first <- proc.time()[["elapsed"]] - t0
writeBin(as.vector(fit$wi), out_file)
times <- numeric(0)
if (repeats > 0) for (k in seq_len(repeats)) {
  t0 <- proc.time()[["elapsed"]]
  invisible(fit1())
  times <- c(times, proc.time()[["elapsed"]] - t0)
}
cat(sprintf('{"first": %.6f, "times": [%s], "base_rss_mb": %.1f, "peak_rss_mb": %.1f}', first,
            paste(sprintf("%.6f", times), collapse = ", "), base_rss, rss_mb("VmHWM")),
    file = times_file)
