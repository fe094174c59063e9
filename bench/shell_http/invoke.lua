-- wrk script: one command posted to the loopback door's command route, on kept-alive
-- connections. The arguments are the address's token and the request body.
--   wrk -t1 -c1 -d10s -s bench/shell_http/invoke.lua http://127.0.0.1:PORT/__mv/invoke -- TOKEN BODY
wrk.method = "POST"
wrk.headers["Content-Type"] = "application/json"
function init(args)
  wrk.headers["X-MV-Token"] = args[1]
  wrk.body = args[2] or '{"cmd":"region_get_all","args":{}}'
end
