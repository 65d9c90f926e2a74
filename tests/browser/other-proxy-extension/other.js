// Does nothing by itself: the tests set and clear the proxy through this worker.
