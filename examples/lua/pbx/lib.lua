-- Shared by the example PBX's scripts: settings, the users of users.txt,
-- each call's step in the store and the menu log. Loaded with
-- local pbx = dofile("lua/pbx/lib.lua").
local pbx = {}

pbx.ring_timeout = 20 -- seconds an extension rings before "no answer"
pbx.bot_url = "ws://127.0.0.1:" .. (os.getenv("VARNOCK_BOT_PORT") or "5005")
  .. "/"
pbx.HANGUP = '{"action_id":10}'
-- An answer without an action leaves the call as it is: a gather that
-- outlives its prompt keeps listening.
pbx.WAIT = '{}'

-- A string or number member of a flat JSON object, as text.
function pbx.field(text, key)
  local s = text:match('"' .. key .. '"%s*:%s*"([^"]*)"')
  if s then return s end
  return text:match('"' .. key .. '"%s*:%s*([%w%.%-]+)')
end

-- The control API's address, from the configuration.
function pbx.api()
  return dofile("lua/load_config.lua"):match(
    '"http_listen"%s*:%s*"([^"]+)"') or "127.0.0.1:5001"
end

-- Password and channel id of a user of users.txt ("user password id"
-- lines, written by examples/run), or nil.
function pbx.user(name)
  local f = io.open("users.txt", "r")
  if not f or not name then
    if f then f:close() end
    return nil
  end
  for line in f:lines() do
    local u, p, id = line:match("^(%S+)%s+(%S+)%s+(%d+)")
    if u == name then
      f:close()
      return p, tonumber(id)
    end
  end
  f:close()
  return nil
end

-- The call's state lives in the store under pbx:<what>:<call id>: a
-- gather asks for the next action as soon as it starts, so the step a
-- call is at cannot be told from the number of requests.
function pbx.get(id, what)
  return redis_cmd_get("GET", "pbx:" .. what .. ":" .. id)
end

function pbx.set(id, what, value)
  local key = "pbx:" .. what .. ":" .. id
  redis_cmd_set("SET", key, value)
  redis_cmd_set("EXPIRE", key, "7200")
end

function pbx.del(id, what)
  redis_cmd_get("DEL", "pbx:" .. what .. ":" .. id)
end

-- One line per menu event in logs/pbx.log, for the operator.
function pbx.log(id, text)
  local f = io.open("logs/pbx.log", "a")
  if f then
    f:write(os.date("!%Y-%m-%dT%H:%M:%SZ "), id, " ", text, "\n")
    f:close()
  end
end

function pbx.play(name, loop)
  return string.format('{"action_id":1,"file":"media/%s","loop":%d}', name,
                       loop or 1)
end

-- A fresh call id: the scripts' states do not share a random generator.
function pbx.new_id()
  local f = io.open("/dev/urandom", "rb")
  local raw = f and f:read(6) or tostring(os.clock())
  if f then f:close() end
  return "pbx-" .. os.time() .. "-" .. raw:gsub(".", function(c)
    return string.format("%02x", c:byte())
  end)
end

-- A user part from outside kept only when it is plain.
function pbx.plain(s)
  if s and #s <= 64 and s:match("^[%w%-%._]+$") then return s end
  return "unknown"
end

return pbx
