-- wrk script: one command through the loopback door, on kept-alive connections.
--   wrk -t1 -c1 -d10s -s bench/shell_http/invoke.lua http://127.0.0.1:PORT/ -- TOKEN
wrk.method = "POST"
wrk.body = '{"cmd":"region_get_all","args":{}}'
wrk.headers["Content-Type"] = "application/json"
function init(args)
  wrk.headers["X-MV-Token"] = args[1]
end
