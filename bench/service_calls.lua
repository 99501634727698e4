-- wrk script for scripts/bench service. With WRK_CALLS=create in the environment every call is
-- a create call, its public key taken in turn from 10,000 made at start for each thread (a fixed
-- valid key whose first eight base64 characters count; the service does not refuse a key it has
-- seen). Otherwise every call is the plain GET of the URL, which wrk then builds only once.
-- Prints one "wrk:" line that the script reads.
local alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"
local key_rest = "HxP3m0bTq9sQ0nUu3v8E2Q3bU0oJmS6yWb7sdmqBTqU="  -- characters 9 to 44 used
local pool_size = 10000
local threads = {}

function setup(thread)
  thread:set("thread_index", #threads)
  table.insert(threads, thread)
end

if os.getenv("WRK_CALLS") == "create" then
  local pool, next_call = {}, 0

  local function key(n)
    local v = n * 64 + thread_index
    local out = {}
    for i = 1, 8 do
      local d = v % 64
      out[i] = alphabet:sub(d + 1, d + 1)
      v = (v - d) / 64
    end
    return table.concat(out) .. key_rest:sub(9)
  end

  function init()
    for n = 1, pool_size do
      pool[n] = wrk.format("POST", "/api/v1/requests", {["Content-Type"] = "application/json"},
                           '{"client_pubkey":"' .. key(n) .. '","format":"sh"}')
    end
  end

  function request()
    next_call = next_call % pool_size + 1
    return pool[next_call]
  end
end

function done(summary, latency)
  local e = summary.errors
  io.write(string.format("wrk: answers %d in %d us; errors connect %d read %d write %d " ..
                         "status %d timeout %d; p99 %d us\n", summary.requests, summary.duration,
                         e.connect, e.read, e.write, e.status, e.timeout,
                         latency:percentile(99)))
end
