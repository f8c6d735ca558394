<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="zh_TW">
<context>
    <name>quibo</name>
    <message>
        <source>quibo: history is off for this run: %1: %2
</source>
        <translation>quibo: 本次執行不儲存聊天紀錄：%1：%2
</translation>
    </message>
    <message>
        <source>quibo: history is paused: %1: %2; entries wait until there is room
</source>
        <translation>quibo: 聊天紀錄暫停儲存：%1：%2；有空間後再寫入
</translation>
    </message>
    <message>
        <source>quibo: history is paused: %1: more than %2 entries or %3 MiB wait; the oldest are dropped
</source>
        <translation>quibo: 聊天紀錄暫停儲存：%1：等待寫入的紀錄超過 %2 筆或 %3 MiB，最舊的紀錄將被捨棄
</translation>
    </message>
    <message>
        <source>quibo: history is on again: %1: %2 waiting entries written, %3 dropped
</source>
        <translation>quibo: 聊天紀錄恢復儲存：%1：已寫入 %2 筆等待中的紀錄，捨棄了 %3 筆
</translation>
    </message>
    <message>
        <source>quibo: history is on again: %1: %2 waiting entries written
</source>
        <translation>quibo: 聊天紀錄恢復儲存：%1：已寫入 %2 筆等待中的紀錄
</translation>
    </message>
    <message>
        <source>quibo: history is off: %1: %2; its last %3 entries are not stored
</source>
        <translation>quibo: 聊天紀錄已停止儲存：%1：%2；最後 %3 筆紀錄未能儲存
</translation>
    </message>
    <message>
        <source>quibo: cannot read the history: %1: %2
</source>
        <translation>quibo: 無法讀取聊天紀錄：%1：%2
</translation>
    </message>
    <message>
        <source>quibo: no history yet (%1)
</source>
        <translation>quibo: 還沒有聊天紀錄（%1）
</translation>
    </message>
    <message>
        <source>quibo: the last transcript cannot be read whole: %1
</source>
        <translation>quibo: 無法完整讀取上次的對話內容：%1
</translation>
    </message>
    <message>
        <source>quibo: no history to delete (%1)
</source>
        <translation>quibo: 沒有可刪除的聊天紀錄（%1）
</translation>
    </message>
    <message>
        <source>quibo: delete all chat history in %1? [y/N] </source>
        <translation>quibo: 要刪除 %1 中的所有聊天紀錄嗎？[y/N] </translation>
    </message>
    <message>
        <source>quibo: history kept
</source>
        <translation>quibo: 聊天紀錄已保留
</translation>
    </message>
    <message>
        <source>quibo: cannot delete the history: %1: %2
</source>
        <translation>quibo: 無法刪除聊天紀錄：%1：%2
</translation>
    </message>
    <message>
        <source>quibo: history deleted
</source>
        <translation>quibo: 聊天紀錄已刪除
</translation>
    </message>
    <message>
        <source>quibo: no notification service on the session bus: replies are not notified
</source>
        <translation>quibo: 工作階段匯流排上沒有通知服務：收到回覆時不會發出通知
</translation>
    </message>
    <message>
        <source>quibo: %1: Enter sends from the input box only
</source>
        <translation>quibo: %1：只能在輸入框中按 Enter 鍵傳送
</translation>
    </message>
    <message>
        <source>no X11 display</source>
        <translation>沒有 X11 顯示</translation>
    </message>
    <message>
        <source>the desktop portal did not answer within 5 s</source>
        <translation>桌面入口在 5 秒內沒有回應</translation>
    </message>
    <message>
        <source>Send the message</source>
        <translation>傳送訊息</translation>
    </message>
    <message>
        <source>no D-Bus session bus</source>
        <translation>沒有 D-Bus 工作階段匯流排</translation>
    </message>
    <message>
        <source>the desktop portal left the session bus</source>
        <translation>桌面入口已離開工作階段匯流排</translation>
    </message>
    <message>
        <source>no desktop portal on the session bus</source>
        <translation>工作階段匯流排上沒有桌面入口</translation>
    </message>
    <message>
        <source>the desktop portal offers no global shortcuts</source>
        <translation>桌面入口不提供全域快捷鍵</translation>
    </message>
    <message>
        <source>the desktop portal could not create a shortcut session</source>
        <translation>桌面入口無法建立快捷鍵工作階段</translation>
    </message>
    <message>
        <source>the desktop portal could not list the shortcuts</source>
        <translation>桌面入口無法列出快捷鍵</translation>
    </message>
    <message>
        <source>the desktop portal could not bind the send key</source>
        <translation>桌面入口無法綁定傳送鍵</translation>
    </message>
    <message>
        <source>the desktop cancelled the global send key</source>
        <translation>桌面取消了全域傳送鍵</translation>
    </message>
    <message>
        <source>the desktop refused the global send key</source>
        <translation>桌面拒絕了全域傳送鍵</translation>
    </message>
    <message>
        <source>the desktop bound no send key</source>
        <translation>桌面沒有綁定傳送鍵</translation>
    </message>
    <message>
        <source>the desktop portal gave no shortcut session</source>
        <translation>桌面入口沒有提供快捷鍵工作階段</translation>
    </message>
    <message>
        <source>the desktop&apos;s shortcut service left the session bus</source>
        <translation>桌面的快捷鍵服務已離開工作階段匯流排</translation>
    </message>
    <message>
        <source>quibo: the desktop binds &quot;%1&quot; to send
</source>
        <translation>quibo: 桌面已將「%1」設為傳送鍵
</translation>
    </message>
    <message>
        <source>the desktop no longer binds the send key</source>
        <translation>桌面不再綁定傳送鍵</translation>
    </message>
    <message>
        <source>the desktop closed the shortcut session</source>
        <translation>桌面關閉了快捷鍵工作階段</translation>
    </message>
    <message>
        <source>quibo: the robot&apos;s folder %1 %2; no robot is started
</source>
        <translation>quibo: 機器人的資料夾 %1：%2；未啟動機器人
</translation>
    </message>
    <message>
        <source>quibo: nothing answers at %1 and quibo-robot is not installed
</source>
        <translation>quibo: %1 沒有回應，且未安裝 quibo-robot
</translation>
    </message>
    <message>
        <source>quibo: cannot start %1: %2
</source>
        <translation>quibo: 無法啟動 %1：%2
</translation>
    </message>
    <message>
        <source>quibo: started quibo-robot (pid %1) for %2
</source>
        <translation>quibo: 已為 %2 啟動 quibo-robot（pid %1）
</translation>
    </message>
    <message>
        <source>quibo: quibo-robot (pid %1): %2
</source>
        <translation>quibo: quibo-robot（pid %1）：%2
</translation>
    </message>
    <message>
        <source>quibo: another user&apos;s program listens at %1; no message goes there unless you name the service yourself (--service)
</source>
        <translation>quibo: 在 %1 監聽的是其他使用者的程式；除非您自行指定該服務（--service），否則不會傳送任何訊息過去
</translation>
    </message>
    <message>
        <source>a letter, a digit, space, F1 to F24, Return, KP_Enter, Tab, BackSpace, Insert, Delete, Home, End, Page_Up, Page_Down, Left, Up, Right, Down, Pause, Print, Scroll_Lock, Menu or Break</source>
        <translation>字母、數字、空白、F1 至 F24、Return、KP_Enter、Tab、BackSpace、Insert、Delete、Home、End、Page_Up、Page_Down、Left、Up、Right、Down、Pause、Print、Scroll_Lock、Menu 或 Break</translation>
    </message>
    <message>
        <source>send_key %1: %2 is not CTRL, ALT, SHIFT or LOGO</source>
        <translation>send_key %1：%2 不是 CTRL、ALT、SHIFT 或 LOGO</translation>
    </message>
    <message>
        <source>send_key %1 names %2 twice</source>
        <translation>send_key %1 中 %2 出現了兩次</translation>
    </message>
    <message>
        <source>send_key %1 ends in a modifier, not a key</source>
        <translation>send_key %1 以修飾鍵結尾，缺少按鍵</translation>
    </message>
    <message>
        <source>send_key %1: no key %2; use %3</source>
        <translation>send_key %1：沒有按鍵 %2；可用：%3</translation>
    </message>
    <message>
        <source>send_key %1 would take that character from every program: add CTRL, ALT or LOGO</source>
        <translation>send_key %1 會使所有程式都無法輸入該字元：請加上 CTRL、ALT 或 LOGO</translation>
    </message>
    <message>
        <source>%1 lacks its &apos;]&apos;</source>
        <translation>%1 缺少 &apos;]&apos;</translation>
    </message>
    <message>
        <source>%1 follows the host</source>
        <translation>主機名稱後面多出了 %1</translation>
    </message>
    <message>
        <source>the address names no host</source>
        <translation>位址中沒有主機名稱</translation>
    </message>
    <message>
        <source>the host holds a space</source>
        <translation>主機名稱中含有空白</translation>
    </message>
    <message>
        <source>port %1 is not a number from 1 to 65535</source>
        <translation>連接埠 %1 不是 1 到 65535 之間的數字</translation>
    </message>
    <message>
        <source>unix: names no socket (unix:PATH)</source>
        <translation>unix: 後面沒有 socket 路徑（unix:PATH）</translation>
    </message>
    <message>
        <source>the socket path %1 does not start with /</source>
        <translation>socket 路徑 %1 不是以 / 開頭</translation>
    </message>
    <message>
        <source>the socket path is longer than %1 bytes</source>
        <translation>socket 路徑超過了 %1 位元組</translation>
    </message>
    <message>
        <source>the address is empty</source>
        <translation>位址為空</translation>
    </message>
    <message>
        <source>%1 holds control bytes</source>
        <translation>%1 含有控制字元</translation>
    </message>
    <message>
        <source>the scheme %1 is not http or https</source>
        <translation>協定 %1 不是 http 或 https</translation>
    </message>
    <message>
        <source>%1 is neither host[:port], an http:// or https:// URL, nor unix:PATH</source>
        <translation>%1 既不是 host[:port]、http:// 或 https:// 網址，也不是 unix:PATH</translation>
    </message>
    <message>
        <source>%1 is true or false, not %2</source>
        <translation>%1 應為 true 或 false，而不是 %2</translation>
    </message>
    <message>
        <source>enter is global or window, not %1</source>
        <translation>enter 應為 global 或 window，而不是 %1</translation>
    </message>
    <message>
        <source>--forget goes alone, not with --history</source>
        <translation>--forget 只能單獨使用，不能與 --history 一起使用</translation>
    </message>
    <message>
        <source>The chat service: host[:port] (requests go to http://ADDRESS/ajax.php), a whole http:// or https:// URL, or unix:PATH (a unix-domain socket on this machine, requests go to its /ajax.php). Default: your own quibo-robot on its private socket.</source>
        <translation>聊天服務：host[:port]（請求送往 http://ADDRESS/ajax.php）、完整的 http:// 或 https:// 網址，或 unix:PATH（本機上的 Unix 網域 socket，請求送往其 /ajax.php）。預設：您自己的 quibo-robot，使用其私有 socket。</translation>
    </message>
    <message>
        <source>Do not start quibo-robot, even when the service is your own robot&apos;s socket, or a socket or loopback address you named, and nothing answers there (robot=false in the config file).</source>
        <translation>不啟動 quibo-robot，即使服務是您自己的機器人的 socket，或是您指定的 socket 或迴路位址，而且那裡沒有回應（設定檔中的 robot=false）。</translation>
    </message>
    <message>
        <source>Store nothing of this run in the chat history (history=false in the config file).</source>
        <translation>本次執行的內容一概不儲存到聊天紀錄（設定檔中的 history=false）。</translation>
    </message>
    <message>
        <source>Start with the last run&apos;s transcript (restore=true in the config file).</source>
        <translation>啟動時顯示上次執行的對話內容（設定檔中的 restore=true）。</translation>
    </message>
    <message>
        <source>How Enter sends: global (taken from the whole desktop, the default: a key grab on X11, the desktop&apos;s global-shortcuts portal in a Wayland session) or window (only in the input box; Shift+Enter breaks the line). QT_QPA_PLATFORM=xcb or =wayland forces the window&apos;s platform.</source>
        <translation>Enter 鍵如何傳送：global（在整個桌面上生效，預設值：X11 下攔截按鍵，Wayland 工作階段中使用桌面的全域快捷鍵入口）或 window（僅在輸入框中生效；Shift+Enter 換行）。QT_QPA_PLATFORM=xcb 或 =wayland 可強制視窗使用的平台。</translation>
    </message>
    <message>
        <source>The key that sends from the whole desktop (Return, the default): modifiers CTRL, ALT, SHIFT, LOGO and a key, joined by +, e.g. CTRL+Return or F9. Grabbed on X11, asked of the desktop&apos;s portal in a Wayland session. Another key leaves Enter to the input box, where it breaks the line; --enter window sends with Enter in the input box whatever this says.</source>
        <translation>在整個桌面上傳送訊息的按鍵（預設為 Return）：修飾鍵 CTRL、ALT、SHIFT、LOGO 加一個按鍵，以 + 連接，例如 CTRL+Return 或 F9。X11 下直接攔截，Wayland 工作階段中向桌面入口申請。設為其他按鍵時，Enter 鍵留給輸入框，用於換行；使用 --enter window 時，無論此項如何設定，在輸入框中按 Enter 鍵都會傳送。</translation>
    </message>
    <message>
        <source>Do not ask for attention when a reply arrives while the window is not active (alert=false in the config file).</source>
        <translation>視窗未啟用時收到回覆，不提醒使用者（設定檔中的 alert=false）。</translation>
    </message>
    <message>
        <source>Show a desktop notification for each reply that arrives while the window is not active (notify=true in the config file).</source>
        <translation>視窗未啟用時，每收到一則回覆都顯示一則桌面通知（設定檔中的 notify=true）。</translation>
    </message>
    <message>
        <source>Print the last N exchanges (--history N; 20 when N is left out) and end.</source>
        <translation>顯示最近 N 輪對話（--history N；省略 N 時為 20）後結束。</translation>
    </message>
    <message>
        <source>With --history: print every entry holding all of WORDS, and end.</source>
        <translation>與 --history 一起使用：顯示包含所有 WORDS 的每筆紀錄後結束。</translation>
    </message>
    <message>
        <source>Delete the whole chat history after asking on the terminal, and end.</source>
        <translation>在終端機中確認後刪除所有聊天紀錄，然後結束。</translation>
    </message>
    <message>
        <source>With --forget: do not ask.</source>
        <translation>與 --forget 一起使用：不再詢問。</translation>
    </message>
    <message>
        <source>%1: %2 is not KEY=VALUE</source>
        <translation>%1：%2 不是 KEY=VALUE 格式</translation>
    </message>
    <message>
        <source>%1: unknown key %2</source>
        <translation>%1：未知的鍵 %2</translation>
    </message>
    <message>
        <source>%1: %2 is set already on line %3</source>
        <translation>%1：%2 已在第 %3 行設定過</translation>
    </message>
    <message>
        <source>%1: cannot be read: %2</source>
        <translation>%1：無法讀取：%2</translation>
    </message>
    <message>
        <source>Show this help and end.</source>
        <translation>顯示此說明後結束。</translation>
    </message>
    <message>
        <source>Show quibo&apos;s version and end.</source>
        <translation>顯示 quibo 的版本後結束。</translation>
    </message>
    <message>
        <source>Config file: %1</source>
        <translation>設定檔：%1</translation>
    </message>
    <message>
        <source>KEY=VALUE lines; blank lines and lines starting with # are skipped.</source>
        <translation>每行一個 KEY=VALUE；空行和以 # 開頭的行將被略過。</translation>
    </message>
    <message>
        <source>Keys:</source>
        <translation>鍵：</translation>
    </message>
    <message>
        <source>Environment:</source>
        <translation>環境變數：</translation>
    </message>
    <message>
        <source>The command line wins over the environment, the environment over the config file.</source>
        <translation>命令列優先於環境變數，環境變數優先於設定檔。</translation>
    </message>
    <message>
        <source>History file: %1</source>
        <translation>聊天紀錄檔：%1</translation>
    </message>
    <message>
        <source>Default service: %1</source>
        <translation>預設服務：%1</translation>
    </message>
    <message>
        <source>unix:%1 (your own quibo-robot, started when needed)</source>
        <translation>unix:%1（您自己的 quibo-robot，需要時自動啟動）</translation>
    </message>
    <message>
        <source>the build&apos;s CHAT_SERVICE_HOST</source>
        <translation>建置時設定的 CHAT_SERVICE_HOST</translation>
    </message>
    <message>
        <source>quibo: unexpected argument %1
</source>
        <translation>quibo: 多餘的引數 %1
</translation>
    </message>
    <message>
        <source>quibo: a desktop chat client.</source>
        <translation>quibo：桌面聊天用戶端。</translation>
    </message>
    <message>
        <source>Usage: quibo [options]</source>
        <translation>用法：quibo [選項]</translation>
    </message>
    <message>
        <source>Options:</source>
        <translation>選項：</translation>
    </message>
    <message>
        <source>not sent: another user&apos;s program listens there</source>
        <translation>未傳送：在那裡監聽的是其他使用者的程式</translation>
    </message>
    <message>
        <source>chunked not the last transfer coding</source>
        <translation>chunked 不是最後一個傳輸編碼</translation>
    </message>
    <message>
        <source>conflicting or invalid Content-Length</source>
        <translation>Content-Length 互相矛盾或無效</translation>
    </message>
    <message>
        <source>no status code</source>
        <translation>沒有狀態碼</translation>
    </message>
    <message>
        <source>unexpected protocol switch</source>
        <translation>非預期的協定切換</translation>
    </message>
    <message>
        <source>header block too large</source>
        <translation>回應標頭過大</translation>
    </message>
    <message>
        <source>out of memory</source>
        <translation>記憶體不足</translation>
    </message>
    <message>
        <source>header line too large</source>
        <translation>回應標頭行過長</translation>
    </message>
    <message>
        <source>unknown host</source>
        <translation>未知的主機</translation>
    </message>
    <message>
        <source>unknown proxy host</source>
        <translation>未知的代理主機</translation>
    </message>
    <message>
        <source>connection refused</source>
        <translation>連線被拒絕</translation>
    </message>
    <message>
        <source>no such socket</source>
        <translation>沒有該 socket</translation>
    </message>
    <message>
        <source>cannot connect</source>
        <translation>無法連線</translation>
    </message>
    <message>
        <source>timed out</source>
        <translation>逾時</translation>
    </message>
    <message>
        <source>certificate not trusted</source>
        <translation>憑證不受信任</translation>
    </message>
    <message>
        <source>TLS handshake failed</source>
        <translation>TLS 交握失敗</translation>
    </message>
    <message>
        <source>empty reply</source>
        <translation>回覆為空</translation>
    </message>
    <message>
        <source>reply cut short</source>
        <translation>回覆不完整</translation>
    </message>
    <message>
        <source>connection broken</source>
        <translation>連線中斷</translation>
    </message>
    <message>
        <source>not an HTTP reply</source>
        <translation>不是 HTTP 回覆</translation>
    </message>
    <message>
        <source>cannot prepare the request</source>
        <translation>無法準備請求</translation>
    </message>
    <message>
        <source>too many redirects</source>
        <translation>重新導向次數過多</translation>
    </message>
    <message>
        <source>cannot start the HTTP client</source>
        <translation>無法啟動 HTTP 用戶端</translation>
    </message>
    <message>
        <source>unusable address</source>
        <translation>位址無法使用</translation>
    </message>
    <message>
        <source>HTTP status %1</source>
        <translation>HTTP 狀態碼 %1</translation>
    </message>
    <message>
        <source>moved permanently too many times</source>
        <translation>永久重新導向次數過多</translation>
    </message>
    <message>
        <source>no Secret Service (org.freedesktop.secrets) answers on the desktop&apos;s session bus</source>
        <translation>桌面的工作階段匯流排上沒有 Secret Service 金鑰服務（org.freedesktop.secrets）回應</translation>
    </message>
    <message>
        <source>the Secret Service says: %1</source>
        <translation>Secret Service 金鑰服務回報：%1</translation>
    </message>
    <message>
        <source>the Secret Service has no default keyring</source>
        <translation>Secret Service 金鑰服務沒有預設鑰匙圈</translation>
    </message>
    <message>
        <source>the default keyring stayed locked</source>
        <translation>預設鑰匙圈仍然處於鎖定狀態</translation>
    </message>
    <message>
        <source>the engine key for %1 is locked in the Secret Service; quibo-robot starts without it</source>
        <translation>Secret Service 金鑰服務中 %1 的引擎金鑰已鎖定；quibo-robot 將不帶金鑰啟動</translation>
    </message>
    <message>
        <source>Engine key for %1: </source>
        <translation>%1 的引擎金鑰：</translation>
    </message>
    <message>
        <source>the key is longer than %1 bytes</source>
        <translation>金鑰超過 %1 位元組</translation>
    </message>
    <message>
        <source>no key on standard input</source>
        <translation>標準輸入中沒有金鑰</translation>
    </message>
    <message>
        <source>the key holds a control character</source>
        <translation>金鑰含有控制字元</translation>
    </message>
    <message>
        <source>quibo: the engine key for %1 is stored in the Secret Service
</source>
        <translation>quibo: %1 的引擎金鑰已存入 Secret Service 金鑰服務
</translation>
    </message>
    <message>
        <source>engine is an http:// or https:// URL, auto or none, not %1</source>
        <translation>engine 應為 http:// 或 https:// 網址、auto 或 none，而不是 %1</translation>
    </message>
    <message>
        <source>model is a model&apos;s name, not %1</source>
        <translation>model 應為模型名稱，而不是 %1</translation>
    </message>
    <message>
        <source>the engine&apos;s http:// or https:// URL is needed, not %1</source>
        <translation>需要引擎的 http:// 或 https:// 網址，而不是 %1</translation>
    </message>
    <message>
        <source>The language-model engine the robot quibo starts asks (its base URL, e.g. http://127.0.0.1:11434), or auto (the robot looks for one on this machine) or none (the robot&apos;s rules alone). The key stored for that URL with --set-engine-key is handed to the robot, never on its command line. A robot already running keeps its own.</source>
        <translation>quibo 啟動的機器人所詢問的語言模型引擎（其基礎網址，例如 http://127.0.0.1:11434），或 auto（機器人在本機上尋找引擎），或 none（只用機器人自己的規則）。用 --set-engine-key 為該網址儲存的金鑰會交給機器人，絕不出現在它的命令列上。已在執行的機器人保持它自己的設定。</translation>
    </message>
    <message>
        <source>The model the robot quibo starts asks the engine for.</source>
        <translation>quibo 啟動的機器人向引擎請求的模型。</translation>
    </message>
    <message>
        <source>Read an engine key from standard input (one line) and store it for the engine at URL in the desktop&apos;s Secret Service, replacing the one stored before, and end.</source>
        <translation>從標準輸入讀取引擎金鑰（一行），將它作為 URL 處引擎的金鑰存入桌面的 Secret Service 金鑰服務（取代先前儲存的金鑰），然後結束。</translation>
    </message>
    <message>
        <source>quibo: --set-engine-key: %1
</source>
        <translation>quibo: --set-engine-key: %1
</translation>
    </message>
    <message>
        <source>[stopped]</source>
        <translation>[已停止]</translation>
    </message>
    <message>
        <source>new conversation</source>
        <translation>新對話</translation>
    </message>
    <message>
        <source>Engine: not known until the robot answers</source>
        <translation>引擎：機器人回覆後才知道</translation>
    </message>
    <message>
        <source>Engine: none, the robot&apos;s rules answer</source>
        <translation>引擎：無，由機器人的規則回覆</translation>
    </message>
    <message>
        <source>Engine: %1, model %2</source>
        <translation>引擎：%1，模型 %2</translation>
    </message>
    <message>
        <source>Stop the Answer</source>
        <translation>停止回覆</translation>
    </message>
    <message>
        <source>New Conversation</source>
        <translation>新對話</translation>
    </message>
</context>
</TS>
