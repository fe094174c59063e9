-- wrk script: one command posted to the loopback door's command route, on kept-alive
-- connections. The arguments are the address's token, the request body and a file holding
-- the reply's whole body as the door gave it before the run: every reply must be that body
-- (its length, its "ok":true and the rest), with a Content-Length that says so. The
-- replies that are not are printed at the end as "Bad replies: N".
--   wrk -t1 -c1 -d10s -s bench/shell_http/invoke.lua http://127.0.0.1:PORT/__mv/invoke -- TOKEN BODY EXPECTED_FILE
wrk.method = "POST"
wrk.headers["Content-Type"] = "application/json"

local expected
bad = 0

function init(args)
  wrk.headers["X-MV-Token"] = args[1]
  wrk.body = args[2]
  local file = assert(io.open(args[3], "rb"))
  expected = file:read("*a")
  file:close()
end

function response(status, headers, body)
  local length = headers["Content-Length"] or headers["content-length"]
  if status ~= 200 or body ~= expected or tonumber(length) ~= #expected then
    bad = bad + 1
  end
end

local threads = {}

function setup(thread)
  table.insert(threads, thread)
end

function done(summary, latency, requests)
  local total = 0
  for _, thread in ipairs(threads) do
    total = total + thread:get("bad")
  end
  io.write(string.format("Bad replies: %d\n", total))
end
