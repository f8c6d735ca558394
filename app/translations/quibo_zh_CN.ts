<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="zh_CN">
<context>
    <name>quibo</name>
    <message>
        <source>quibo: history is off for this run: %1: %2
</source>
        <translation>quibo: 本次运行不保存聊天记录：%1：%2
</translation>
    </message>
    <message>
        <source>quibo: history is paused: %1: %2; entries wait until there is room
</source>
        <translation>quibo: 聊天记录暂停保存：%1：%2；有空间后再写入
</translation>
    </message>
    <message>
        <source>quibo: history is paused: %1: more than %2 entries or %3 MiB wait; the oldest are dropped
</source>
        <translation>quibo: 聊天记录暂停保存：%1：等待写入的记录超过 %2 条或 %3 MiB，最早的记录将被丢弃
</translation>
    </message>
    <message>
        <source>quibo: history is on again: %1: %2 waiting entries written, %3 dropped
</source>
        <translation>quibo: 聊天记录恢复保存：%1：已写入 %2 条等待中的记录，丢弃了 %3 条
</translation>
    </message>
    <message>
        <source>quibo: history is on again: %1: %2 waiting entries written
</source>
        <translation>quibo: 聊天记录恢复保存：%1：已写入 %2 条等待中的记录
</translation>
    </message>
    <message>
        <source>quibo: history is off: %1: %2; its last %3 entries are not stored
</source>
        <translation>quibo: 聊天记录已停止保存：%1：%2；最后 %3 条记录未能保存
</translation>
    </message>
    <message>
        <source>quibo: cannot read the history: %1: %2
</source>
        <translation>quibo: 无法读取聊天记录：%1：%2
</translation>
    </message>
    <message>
        <source>quibo: no history yet (%1)
</source>
        <translation>quibo: 还没有聊天记录（%1）
</translation>
    </message>
    <message>
        <source>quibo: the last transcript cannot be read whole: %1
</source>
        <translation>quibo: 无法完整读取上次的对话内容：%1
</translation>
    </message>
    <message>
        <source>quibo: no history to delete (%1)
</source>
        <translation>quibo: 没有可删除的聊天记录（%1）
</translation>
    </message>
    <message>
        <source>quibo: delete all chat history in %1? [y/N] </source>
        <translation>quibo: 要删除 %1 中的全部聊天记录吗？[y/N] </translation>
    </message>
    <message>
        <source>quibo: history kept
</source>
        <translation>quibo: 聊天记录已保留
</translation>
    </message>
    <message>
        <source>quibo: cannot delete the history: %1: %2
</source>
        <translation>quibo: 无法删除聊天记录：%1：%2
</translation>
    </message>
    <message>
        <source>quibo: history deleted
</source>
        <translation>quibo: 聊天记录已删除
</translation>
    </message>
    <message>
        <source>quibo: no notification service on the session bus: replies are not notified
</source>
        <translation>quibo: 会话总线上没有通知服务：收到回复时不会发出通知
</translation>
    </message>
    <message>
        <source>quibo: %1: Enter sends from the input box only
</source>
        <translation>quibo: %1：只能在输入框中按回车键发送
</translation>
    </message>
    <message>
        <source>no X11 display</source>
        <translation>没有 X11 显示</translation>
    </message>
    <message>
        <source>the desktop portal did not answer within 5 s</source>
        <translation>桌面门户在 5 秒内没有响应</translation>
    </message>
    <message>
        <source>Send the message</source>
        <translation>发送消息</translation>
    </message>
    <message>
        <source>no D-Bus session bus</source>
        <translation>没有 D-Bus 会话总线</translation>
    </message>
    <message>
        <source>the desktop portal left the session bus</source>
        <translation>桌面门户已离开会话总线</translation>
    </message>
    <message>
        <source>no desktop portal on the session bus</source>
        <translation>会话总线上没有桌面门户</translation>
    </message>
    <message>
        <source>the desktop portal offers no global shortcuts</source>
        <translation>桌面门户不提供全局快捷键</translation>
    </message>
    <message>
        <source>the desktop portal could not create a shortcut session</source>
        <translation>桌面门户无法创建快捷键会话</translation>
    </message>
    <message>
        <source>the desktop portal could not list the shortcuts</source>
        <translation>桌面门户无法列出快捷键</translation>
    </message>
    <message>
        <source>the desktop portal could not bind the send key</source>
        <translation>桌面门户无法绑定发送键</translation>
    </message>
    <message>
        <source>the desktop cancelled the global send key</source>
        <translation>桌面取消了全局发送键</translation>
    </message>
    <message>
        <source>the desktop refused the global send key</source>
        <translation>桌面拒绝了全局发送键</translation>
    </message>
    <message>
        <source>the desktop bound no send key</source>
        <translation>桌面没有绑定发送键</translation>
    </message>
    <message>
        <source>the desktop portal gave no shortcut session</source>
        <translation>桌面门户没有提供快捷键会话</translation>
    </message>
    <message>
        <source>the desktop&apos;s shortcut service left the session bus</source>
        <translation>桌面的快捷键服务已离开会话总线</translation>
    </message>
    <message>
        <source>quibo: the desktop binds &quot;%1&quot; to send
</source>
        <translation>quibo: 桌面已将“%1”设为发送键
</translation>
    </message>
    <message>
        <source>the desktop no longer binds the send key</source>
        <translation>桌面不再绑定发送键</translation>
    </message>
    <message>
        <source>the desktop closed the shortcut session</source>
        <translation>桌面关闭了快捷键会话</translation>
    </message>
    <message>
        <source>quibo: the robot&apos;s folder %1 %2; no robot is started
</source>
        <translation>quibo: 机器人的文件夹 %1：%2；未启动机器人
</translation>
    </message>
    <message>
        <source>quibo: nothing answers at %1 and quibo-robot is not installed
</source>
        <translation>quibo: %1 没有响应，且未安装 quibo-robot
</translation>
    </message>
    <message>
        <source>quibo: cannot start %1: %2
</source>
        <translation>quibo: 无法启动 %1：%2
</translation>
    </message>
    <message>
        <source>quibo: started quibo-robot (pid %1) for %2
</source>
        <translation>quibo: 已为 %2 启动 quibo-robot（pid %1）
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
        <translation>quibo: 在 %1 监听的是其他用户的程序；除非您自己指定该服务（--service），否则不会向其发送任何消息
</translation>
    </message>
    <message>
        <source>a letter, a digit, space, F1 to F24, Return, KP_Enter, Tab, BackSpace, Insert, Delete, Home, End, Page_Up, Page_Down, Left, Up, Right, Down, Pause, Print, Scroll_Lock, Menu or Break</source>
        <translation>字母、数字、空格、F1 至 F24、Return、KP_Enter、Tab、BackSpace、Insert、Delete、Home、End、Page_Up、Page_Down、Left、Up、Right、Down、Pause、Print、Scroll_Lock、Menu 或 Break</translation>
    </message>
    <message>
        <source>send_key %1: %2 is not CTRL, ALT, SHIFT or LOGO</source>
        <translation>send_key %1：%2 不是 CTRL、ALT、SHIFT 或 LOGO</translation>
    </message>
    <message>
        <source>send_key %1 names %2 twice</source>
        <translation>send_key %1 中 %2 出现了两次</translation>
    </message>
    <message>
        <source>send_key %1 ends in a modifier, not a key</source>
        <translation>send_key %1 以修饰键结尾，缺少按键</translation>
    </message>
    <message>
        <source>send_key %1: no key %2; use %3</source>
        <translation>send_key %1：没有按键 %2；可用：%3</translation>
    </message>
    <message>
        <source>send_key %1 would take that character from every program: add CTRL, ALT or LOGO</source>
        <translation>send_key %1 会使所有程序都无法输入该字符：请加上 CTRL、ALT 或 LOGO</translation>
    </message>
    <message>
        <source>%1 lacks its &apos;]&apos;</source>
        <translation>%1 缺少 &apos;]&apos;</translation>
    </message>
    <message>
        <source>%1 follows the host</source>
        <translation>主机名后面多出了 %1</translation>
    </message>
    <message>
        <source>the address names no host</source>
        <translation>地址中没有主机名</translation>
    </message>
    <message>
        <source>the host holds a space</source>
        <translation>主机名中含有空格</translation>
    </message>
    <message>
        <source>port %1 is not a number from 1 to 65535</source>
        <translation>端口 %1 不是 1 到 65535 之间的数字</translation>
    </message>
    <message>
        <source>unix: names no socket (unix:PATH)</source>
        <translation>unix: 后面没有套接字路径（unix:PATH）</translation>
    </message>
    <message>
        <source>the socket path %1 does not start with /</source>
        <translation>套接字路径 %1 不是以 / 开头</translation>
    </message>
    <message>
        <source>the socket path is longer than %1 bytes</source>
        <translation>套接字路径超过了 %1 字节</translation>
    </message>
    <message>
        <source>the address is empty</source>
        <translation>地址为空</translation>
    </message>
    <message>
        <source>%1 holds control bytes</source>
        <translation>%1 含有控制字符</translation>
    </message>
    <message>
        <source>the scheme %1 is not http or https</source>
        <translation>协议 %1 不是 http 或 https</translation>
    </message>
    <message>
        <source>%1 is neither host[:port], an http:// or https:// URL, nor unix:PATH</source>
        <translation>%1 既不是 host[:port]、http:// 或 https:// 网址，也不是 unix:PATH</translation>
    </message>
    <message>
        <source>%1 is true or false, not %2</source>
        <translation>%1 应为 true 或 false，而不是 %2</translation>
    </message>
    <message>
        <source>enter is global or window, not %1</source>
        <translation>enter 应为 global 或 window，而不是 %1</translation>
    </message>
    <message>
        <source>--forget goes alone, not with --history</source>
        <translation>--forget 只能单独使用，不能与 --history 一起使用</translation>
    </message>
    <message>
        <source>The chat service: host[:port] (requests go to http://ADDRESS/ajax.php), a whole http:// or https:// URL, or unix:PATH (a unix-domain socket on this machine, requests go to its /ajax.php). Default: your own quibo-robot on its private socket.</source>
        <translation>聊天服务：host[:port]（请求发往 http://ADDRESS/ajax.php）、完整的 http:// 或 https:// 网址，或 unix:PATH（本机上的 Unix 域套接字，请求发往其 /ajax.php）。默认：您自己的 quibo-robot，使用其私有套接字。</translation>
    </message>
    <message>
        <source>Do not start quibo-robot, even when the service is your own robot&apos;s socket, or a socket or loopback address you named, and nothing answers there (robot=false in the config file).</source>
        <translation>不启动 quibo-robot，即使服务是您自己的机器人的套接字，或是您指定的套接字或回环地址，并且那里没有响应（配置文件中的 robot=false）。</translation>
    </message>
    <message>
        <source>Store nothing of this run in the chat history (history=false in the config file).</source>
        <translation>本次运行的内容一概不保存到聊天记录（配置文件中的 history=false）。</translation>
    </message>
    <message>
        <source>Start with the last run&apos;s transcript (restore=true in the config file).</source>
        <translation>启动时显示上次运行的对话内容（配置文件中的 restore=true）。</translation>
    </message>
    <message>
        <source>How Enter sends: global (taken from the whole desktop, the default: a key grab on X11, the desktop&apos;s global-shortcuts portal in a Wayland session) or window (only in the input box; Shift+Enter breaks the line). QT_QPA_PLATFORM=xcb or =wayland forces the window&apos;s platform.</source>
        <translation>回车键如何发送：global（在整个桌面上生效，默认值：X11 下抓取按键，Wayland 会话中使用桌面的全局快捷键门户）或 window（仅在输入框中生效；Shift+回车换行）。QT_QPA_PLATFORM=xcb 或 =wayland 可强制窗口使用的平台。</translation>
    </message>
    <message>
        <source>The key that sends from the whole desktop (Return, the default): modifiers CTRL, ALT, SHIFT, LOGO and a key, joined by +, e.g. CTRL+Return or F9. Grabbed on X11, asked of the desktop&apos;s portal in a Wayland session. Another key leaves Enter to the input box, where it breaks the line; --enter window sends with Enter in the input box whatever this says.</source>
        <translation>在整个桌面上发送消息的按键（默认为 Return）：修饰键 CTRL、ALT、SHIFT、LOGO 加一个按键，用 + 连接，例如 CTRL+Return 或 F9。X11 下直接抓取，Wayland 会话中向桌面门户申请。设为其他按键时，回车键留给输入框，用于换行；使用 --enter window 时，无论此项如何设置，在输入框中按回车键都会发送。</translation>
    </message>
    <message>
        <source>Do not ask for attention when a reply arrives while the window is not active (alert=false in the config file).</source>
        <translation>窗口未激活时收到回复，不提醒用户（配置文件中的 alert=false）。</translation>
    </message>
    <message>
        <source>Show a desktop notification for each reply that arrives while the window is not active (notify=true in the config file).</source>
        <translation>窗口未激活时，每收到一条回复都显示一条桌面通知（配置文件中的 notify=true）。</translation>
    </message>
    <message>
        <source>Print the last N exchanges (--history N; 20 when N is left out) and end.</source>
        <translation>显示最近 N 轮对话（--history N；省略 N 时为 20）后退出。</translation>
    </message>
    <message>
        <source>With --history: print every entry holding all of WORDS, and end.</source>
        <translation>与 --history 一起使用：显示包含全部 WORDS 的每条记录后退出。</translation>
    </message>
    <message>
        <source>Delete the whole chat history after asking on the terminal, and end.</source>
        <translation>在终端中确认后删除全部聊天记录，然后退出。</translation>
    </message>
    <message>
        <source>With --forget: do not ask.</source>
        <translation>与 --forget 一起使用：不再询问。</translation>
    </message>
    <message>
        <source>%1: %2 is not KEY=VALUE</source>
        <translation>%1：%2 不是 KEY=VALUE 格式</translation>
    </message>
    <message>
        <source>%1: unknown key %2</source>
        <translation>%1：未知的键 %2</translation>
    </message>
    <message>
        <source>%1: %2 is set already on line %3</source>
        <translation>%1：%2 已在第 %3 行设置过</translation>
    </message>
    <message>
        <source>%1: cannot be read: %2</source>
        <translation>%1：无法读取：%2</translation>
    </message>
    <message>
        <source>Show this help and end.</source>
        <translation>显示此帮助后退出。</translation>
    </message>
    <message>
        <source>Show quibo&apos;s version and end.</source>
        <translation>显示 quibo 的版本后退出。</translation>
    </message>
    <message>
        <source>Config file: %1</source>
        <translation>配置文件：%1</translation>
    </message>
    <message>
        <source>KEY=VALUE lines; blank lines and lines starting with # are skipped.</source>
        <translation>每行一个 KEY=VALUE；空行和以 # 开头的行将被忽略。</translation>
    </message>
    <message>
        <source>Keys:</source>
        <translation>键：</translation>
    </message>
    <message>
        <source>Environment:</source>
        <translation>环境变量：</translation>
    </message>
    <message>
        <source>The command line wins over the environment, the environment over the config file.</source>
        <translation>命令行优先于环境变量，环境变量优先于配置文件。</translation>
    </message>
    <message>
        <source>History file: %1</source>
        <translation>聊天记录文件：%1</translation>
    </message>
    <message>
        <source>Default service: %1</source>
        <translation>默认服务：%1</translation>
    </message>
    <message>
        <source>unix:%1 (your own quibo-robot, started when needed)</source>
        <translation>unix:%1（您自己的 quibo-robot，需要时自动启动）</translation>
    </message>
    <message>
        <source>the build&apos;s CHAT_SERVICE_HOST</source>
        <translation>构建时设定的 CHAT_SERVICE_HOST</translation>
    </message>
    <message>
        <source>quibo: unexpected argument %1
</source>
        <translation>quibo: 多余的参数 %1
</translation>
    </message>
    <message>
        <source>quibo: a desktop chat client.</source>
        <translation>quibo：桌面聊天客户端。</translation>
    </message>
    <message>
        <source>Usage: quibo [options]</source>
        <translation>用法：quibo [选项]</translation>
    </message>
    <message>
        <source>Options:</source>
        <translation>选项：</translation>
    </message>
    <message>
        <source>not sent: another user&apos;s program listens there</source>
        <translation>未发送：在那里监听的是其他用户的程序</translation>
    </message>
    <message>
        <source>chunked not the last transfer coding</source>
        <translation>chunked 不是最后一个传输编码</translation>
    </message>
    <message>
        <source>conflicting or invalid Content-Length</source>
        <translation>Content-Length 相互矛盾或无效</translation>
    </message>
    <message>
        <source>no status code</source>
        <translation>没有状态码</translation>
    </message>
    <message>
        <source>unexpected protocol switch</source>
        <translation>意外的协议切换</translation>
    </message>
    <message>
        <source>header block too large</source>
        <translation>响应头过大</translation>
    </message>
    <message>
        <source>out of memory</source>
        <translation>内存不足</translation>
    </message>
    <message>
        <source>header line too large</source>
        <translation>响应头行过长</translation>
    </message>
    <message>
        <source>unknown host</source>
        <translation>未知的主机</translation>
    </message>
    <message>
        <source>unknown proxy host</source>
        <translation>未知的代理主机</translation>
    </message>
    <message>
        <source>connection refused</source>
        <translation>连接被拒绝</translation>
    </message>
    <message>
        <source>no such socket</source>
        <translation>没有该套接字</translation>
    </message>
    <message>
        <source>cannot connect</source>
        <translation>无法连接</translation>
    </message>
    <message>
        <source>timed out</source>
        <translation>超时</translation>
    </message>
    <message>
        <source>certificate not trusted</source>
        <translation>证书不受信任</translation>
    </message>
    <message>
        <source>TLS handshake failed</source>
        <translation>TLS 握手失败</translation>
    </message>
    <message>
        <source>empty reply</source>
        <translation>回复为空</translation>
    </message>
    <message>
        <source>reply cut short</source>
        <translation>回复不完整</translation>
    </message>
    <message>
        <source>connection broken</source>
        <translation>连接中断</translation>
    </message>
    <message>
        <source>not an HTTP reply</source>
        <translation>不是 HTTP 回复</translation>
    </message>
    <message>
        <source>cannot prepare the request</source>
        <translation>无法准备请求</translation>
    </message>
    <message>
        <source>too many redirects</source>
        <translation>重定向次数过多</translation>
    </message>
    <message>
        <source>cannot start the HTTP client</source>
        <translation>无法启动 HTTP 客户端</translation>
    </message>
    <message>
        <source>unusable address</source>
        <translation>地址无法使用</translation>
    </message>
    <message>
        <source>HTTP status %1</source>
        <translation>HTTP 状态码 %1</translation>
    </message>
    <message>
        <source>moved permanently too many times</source>
        <translation>永久重定向次数过多</translation>
    </message>
    <message>
        <source>no Secret Service (org.freedesktop.secrets) answers on the desktop&apos;s session bus</source>
        <translation>桌面的会话总线上没有 Secret Service 密钥服务（org.freedesktop.secrets）应答</translation>
    </message>
    <message>
        <source>the Secret Service says: %1</source>
        <translation>Secret Service 密钥服务报告：%1</translation>
    </message>
    <message>
        <source>the Secret Service has no default keyring</source>
        <translation>Secret Service 密钥服务没有默认密钥环</translation>
    </message>
    <message>
        <source>the default keyring stayed locked</source>
        <translation>默认密钥环仍处于锁定状态</translation>
    </message>
    <message>
        <source>the engine key for %1 is locked in the Secret Service; quibo-robot starts without it</source>
        <translation>Secret Service 密钥服务中 %1 的引擎密钥已锁定；quibo-robot 将不带密钥启动</translation>
    </message>
    <message>
        <source>Engine key for %1: </source>
        <translation>%1 的引擎密钥：</translation>
    </message>
    <message>
        <source>the key is longer than %1 bytes</source>
        <translation>密钥超过 %1 字节</translation>
    </message>
    <message>
        <source>no key on standard input</source>
        <translation>标准输入中没有密钥</translation>
    </message>
    <message>
        <source>the key holds a control character</source>
        <translation>密钥含有控制字符</translation>
    </message>
    <message>
        <source>quibo: the engine key for %1 is stored in the Secret Service
</source>
        <translation>quibo: %1 的引擎密钥已存入 Secret Service 密钥服务
</translation>
    </message>
    <message>
        <source>engine is an http:// or https:// URL, auto or none, not %1</source>
        <translation>engine 应为 http:// 或 https:// 网址、auto 或 none，而不是 %1</translation>
    </message>
    <message>
        <source>model is a model&apos;s name, not %1</source>
        <translation>model 应为模型名称，而不是 %1</translation>
    </message>
    <message>
        <source>the engine&apos;s http:// or https:// URL is needed, not %1</source>
        <translation>需要引擎的 http:// 或 https:// 网址，而不是 %1</translation>
    </message>
    <message>
        <source>The language-model engine the robot quibo starts asks (its base URL, e.g. http://127.0.0.1:11434), or auto (the robot looks for one on this machine) or none (the robot&apos;s rules alone). The key stored for that URL with --set-engine-key is handed to the robot, never on its command line. A robot already running keeps its own.</source>
        <translation>quibo 启动的机器人所询问的语言模型引擎（其基础网址，例如 http://127.0.0.1:11434），或 auto（机器人在本机上寻找引擎），或 none（只用机器人自己的规则）。用 --set-engine-key 为该网址保存的密钥会交给机器人，绝不出现在它的命令行上。已在运行的机器人保持它自己的设置。</translation>
    </message>
    <message>
        <source>The model the robot quibo starts asks the engine for.</source>
        <translation>quibo 启动的机器人向引擎请求的模型。</translation>
    </message>
    <message>
        <source>Read an engine key from standard input (one line) and store it for the engine at URL in the desktop&apos;s Secret Service, replacing the one stored before, and end.</source>
        <translation>从标准输入读取引擎密钥（一行），将它作为 URL 处引擎的密钥存入桌面的 Secret Service 密钥服务（替换之前保存的密钥），然后退出。</translation>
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
        <translation>新会话</translation>
    </message>
    <message>
        <source>Engine: not known until the robot answers</source>
        <translation>引擎：机器人回复后才知道</translation>
    </message>
    <message>
        <source>Engine: none, the robot&apos;s rules answer</source>
        <translation>引擎：无，由机器人的规则回复</translation>
    </message>
    <message>
        <source>Engine: %1, model %2</source>
        <translation>引擎：%1，模型 %2</translation>
    </message>
    <message>
        <source>Stop the Answer</source>
        <translation>停止回复</translation>
    </message>
    <message>
        <source>New Conversation</source>
        <translation>新会话</translation>
    </message>
</context>
</TS>
