-- wrk script for scripts/bench service. `-- create` makes every call a create call with a public
-- key of its own (a fixed valid key whose first eight base64 characters count up, per thread);
-- without it every call is the GET of the URL. Prints one "wrk:" line that the script reads.
local alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"
local key_rest = "HxP3m0bTq9sQ0nUu3v8E2Q3bU0oJmS6yWb7sdmqBTqU="  -- characters 9 to 44 used
local threads = {}
local counter = 0
local create = false
local fixed

function setup(thread)
  thread:set("thread_index", #threads)
  table.insert(threads, thread)
end

function init(args)
  create = args[1] == "create"
  fixed = wrk.format()
end

local function key()
  counter = counter + 1
  local v = counter * 64 + thread_index
  local out = {}
  for i = 1, 8 do
    local d = v % 64
    out[i] = alphabet:sub(d + 1, d + 1)
    v = (v - d) / 64
  end
  return table.concat(out) .. key_rest:sub(9)
end

function request()
  if not create then return fixed end
  return wrk.format("POST", "/api/v1/requests", {["Content-Type"] = "application/json"},
                    '{"client_pubkey":"' .. key() .. '","format":"sh"}')
end

function done(summary, latency, requests)
  local e = summary.errors
  io.write(string.format("wrk: answers %d in %d us; errors connect %d read %d write %d " ..
                         "status %d timeout %d; p99 %d us\n", summary.requests, summary.duration,
                         e.connect, e.read, e.write, e.status, e.timeout,
                         latency:percentile(99)))
end
