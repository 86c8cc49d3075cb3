-- Every call counts itself in the shared store: the cluster's counter and
-- the counter of the switch that took it. A store that cannot be reached
-- costs the count, not the call: the error is noted in logs/store_errors.
local name = "switch"
local f = io.open("name")
if f then
  name = f:read("l") or name
  f:close()
end

local function count(key)
  local n, err = redis_cmd_get("GET", key)
  if err == nil then
    err = redis_cmd_set("SET", key, tostring((tonumber(n) or 0) + 1))
  end
  if err ~= 0 then
    local log = io.open("logs/store_errors", "a")
    if log then
      log:write(os.time(), " ", key, " ", tostring(err), "\n")
      log:close()
    end
  end
end
count("calls")
count("calls:" .. name)

local id = string.format("%s-%d-%d", name, os.time(), math.random(1, 1e9))
return '{"call_id":"' .. id .. '","code":200,"reason":"OK"}'
