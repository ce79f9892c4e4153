# Shared by the check scripts under tests/ (sourced, not run): the names the
# library exports, in alphabetical order, and the ok/FAIL reporter that
# remembers any failure in $fail.

kiv_exports=(kivAsyncCancel kivAsyncCancelDownload kivAsyncDownload kivAsyncGet kivAsyncPost
             kivAsyncPostFile kivFreeHttp kivGetHttpBody kivGetHttpBodyLen kivGetHttpCode
             kivGetHttpHeader kivHttpCleanup kivHttpStartup kivSyncDownload kivSyncGet kivSyncPost
             kivSyncPostFile)

fail=0
check() {  # check CONDITION-STATUS MESSAGE
  if [ "$1" -eq 0 ]; then echo "ok   $2"; else echo "FAIL $2"; fail=1; fi
}
