-- wrk script: a counted run of one engine callback, every thread stopping after LIMIT answers
-- and noting so in a line of DONE_FILE (bench/callbacks_work.sh's counted_wrk runs it). With
-- CALLBACK_BODY every request sends that body; without, the playback callback goes to the next
-- application of APPS in turn (pushed and pulled alternately, as bench/callbacks_work.sh makes
-- them).
local body = os.getenv("CALLBACK_BODY")
if body == "" then body = nil end
local apps = tonumber(os.getenv("APPS") or "1000")
local limit = tonumber(os.getenv("LIMIT") or "0")
local done_file = os.getenv("DONE_FILE")
local width = #tostring(apps - 1)
local headers = {["Content-Type"] = "application/json"}
local next_app, answered = 0, 0

-- Threads start at different applications, so that together they cover them all at once.
local threads = 0
function setup(thread)
  thread:set("first", threads * 97)
  threads = threads + 1
end

function init(args)
  next_app = (first or 0) % apps
end

function request()
  if body then return wrk.format("POST", nil, headers, body) end
  local i = next_app
  next_app = (next_app + 1) % apps
  local name = string.format("%s%0" .. width .. "d", (i % 2 == 0) and "push" or "pull", i)
  return wrk.format("POST", nil, headers,
    '{"app":"' .. name .. '","stream":"cam","remote_ip":"10.0.0.1","type":"RTMPPLAY","args":{"k":"v"}}')
end

function response(status, headers, body)
  answered = answered + 1
  if answered == limit then
    if done_file then
      local f = io.open(done_file, "a")
      f:write("done\n")
      f:close()
    end
    wrk.thread:stop()
  end
end
